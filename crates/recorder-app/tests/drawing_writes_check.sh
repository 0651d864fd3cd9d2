#!/usr/bin/env bash
# Drawing code changes the window model only through the model's methods. Prints every line of a
# drawing file (the panels, dialogs and preview: app/, session/ but its controller, preview/) that
# assigns a model field, changes one in place, takes its address, moves from it or binds a
# non-const reference to it or to a model type; exits 1 when there is one. The text fields reach
# their strings through `WindowModel::text_input`, a method call, so they pass.
#
#   crates/recorder-app/tests/drawing_writes_check.sh            the tree
#   crates/recorder-app/tests/drawing_writes_check.sh FILE...    these files
#
# It checks its own patterns first, on lines that must and must not be reported.
set -euo pipefail
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../src/lumenta" && pwd)

# A model expression: `model` (a panel's `app.model`, a parameter named so), then fields and indices.
chain='\bmodel(?:(?:\.|->)\w+|\[[^]]*\])*'
owner='(?:\w+(?:\.|->))*model(?:\.|->)'
state_types='(?:PublishForm|GameSearch|BugReportForm|Toast|SignalStop|CloseStop|CloseStep|SessionController|QuitMode)'
patterns=(
  "${chain}\s*(?:[-+*/%|&^]|<<|>>)?=(?!=)"                                  # assigned
  "${chain}\s*(?:\+\+|--)|(?:\+\+|--)\s*${owner}"                           # stepped
  "\bmodel(?:(?:\.|->)\w+|\[[^]]*\])+(?:\.|->)(?:reset|emplace|emplace_back|push_back|pop_back|clear|insert|erase|swap|assign|append|resize|push|pop)\s*\("
  "(?:^|[(,={]|\breturn)\s*&\s*${owner}"                                      # its address
  "std::(?:move|exchange|swap)\s*\(\s*${owner}"                             # moved from
  "(?<![\w:])(?<!const )\b(?:auto|[A-Za-z_][\w:]*(?:<[^;=]*>)?)\s*&\s*\w+\s*[=({:]\s*${owner}"  # aliased
  "(?<![\w:<])(?<!const )(?:(?:std::)?(?:optional|vector)<\s*)?(?:(?:lumenta::)?(?:model|session)::)?${state_types}\s*>?\s*&(?!&)"
)

# Prints the offending lines of the files given; true when there is none.
check() {
  local found=0 p
  for p in "${patterns[@]}"; do
    if grep -nHP -- "$p" "$@"; then found=1; fi
  done
  return "$found"
}

self_test() {
  local dir
  dir=$(mktemp -d)
  trap 'rm -rf "$dir"' RETURN
  cat >"$dir/reported.cpp" <<'CASES'
app.model.capturing_shortcut = false;
app.model.bug_report.error = std::nullopt;
model.publish_form.search->query += "x";
app.model.shortcut_error.reset();
app.model.toasts.push_back(toast);
app.model.publish_form.search.emplace();
++app.model.quit_failures_seen;
app.model.quit_failures_seen++;
ImGui::InputText("##output_dir", &app.model.output_dir_text);
std::string code = std::move(app.model.join_code);
auto& form = app.model.bug_report;
std::string& join_code = model.join_code;
for (auto& toast : app.model.toasts) toast.text.clear();
void expire(std::vector<Toast>& toasts);
theme::Response toggle(std::optional<model::GameSearch>& game_search);
void tick(session::SessionController& controller);
CASES
  cat >"$dir/passed.cpp" <<'CASES'
const auto& form = app.model.publish_form;
const std::string& join_code = model.join_code;
const std::optional<model::GameSearch>& search = app.model.publish_form.search;
if (app.model.quit_mode == QuitMode::AfterUploads && app.model.capturing_shortcut) return;
if (app.model.engine_state != EngineState::Idle || app.model.quit_failures_seen >= 2) return;
app.model.choose_game(std::move(*picked));
const auto title = text_field("##t", app.model.text_input(model::TextInput::PublishTitle), options);
for (const auto& toast : app.model.toasts) draw(toast);
void takes_card(const SessionController& controller, const std::vector<Toast>& toasts);
const bool on = flags & app.model.quality_bits;
CASES
  local missed bad=0
  missed=$(while IFS= read -r line; do
    printf '%s\n' "$line" >"$dir/one.cpp"
    check "$dir/one.cpp" >/dev/null && printf '  not reported: %s\n' "$line"
  done <"$dir/reported.cpp")
  if [[ -n "$missed" ]]; then echo "$missed"; bad=1; fi
  if ! check "$dir/passed.cpp"; then echo "  (reported, though allowed)"; bad=1; fi
  return "$bad"
}

if ! self_test; then
  echo "drawing_writes_check: its patterns are broken" >&2
  exit 2
fi
if (($#)); then
  files=("$@")
else
  mapfile -t files < <(find "$src/app" "$src/session" "$src/preview" -name '*.[ch]pp' ! -name 'session_controller.*' | sort)
fi
if ! check "${files[@]}"; then
  echo "drawing code changes the window model outside its methods (see above)" >&2
  exit 1
fi
