#pragma once
// The one form of the command, event and error types. The alternatives are nested in a `…Cases`
// struct that lists them in `Variant`; the type derives from VariantOf<Cases>, so callers write
// `CloudCommand::Login{}`, `event.is<…>()`, `event.get_if<…>()` and `command.visit(Overloaded{…})`.

#include <type_traits>
#include <utility>
#include <variant>

namespace recorder_core {

// One lambda an alternative, for `visit`.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

template <class Cases>
struct VariantOf : Cases {
    using Variant = typename Cases::Variant;

    template <class V>
        requires std::is_constructible_v<Variant, V&&>
    VariantOf(V&& v) : value(std::forward<V>(v)) {}

    template <class V>
    bool is() const {
        return std::holds_alternative<V>(value);
    }
    template <class V>
    const V* get_if() const {
        return std::get_if<V>(&value);
    }
    template <class V>
    V* get_if() {
        return std::get_if<V>(&value);
    }

    template <class F>
    decltype(auto) visit(F&& f) const& {
        return std::visit(std::forward<F>(f), value);
    }
    template <class F>
    decltype(auto) visit(F&& f) & {
        return std::visit(std::forward<F>(f), value);
    }
    template <class F>
    decltype(auto) visit(F&& f) && {
        return std::visit(std::forward<F>(f), std::move(value));
    }

    friend bool operator==(const VariantOf& a, const VariantOf& b) { return a.value == b.value; }

    Variant value;
};

}  // namespace recorder_core
