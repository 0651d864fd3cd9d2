/*
 * Keeps the stream's record of changed mirror areas. add and replace_all gather changes as they
 * arrive, stored closes them into one entry per stored picture, and changed_since and changed_rows
 * read them back. Entries are kept oldest first and trimmed to KEPT. restart drops everything,
 * because old entries were mapped for the previous fit.
 */
#include "recorder_capture/x11/change_history.hpp"

#include <algorithm>

namespace recorder_capture::x11 {

namespace {

// Edges count as inside, so an equal rectangle counts as contained and a duplicate is kept once.
bool contains(const Rect& outer, const Rect& inner) {
    return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.width <= outer.x + outer.width &&
           inner.y + inner.height <= outer.y + outer.height;
}

}  // namespace

void ChangeHistory::restart(const Rect& picture, ToPicture to_picture) {
    picture_ = picture;
    to_picture_ = std::move(to_picture);
    first_ = true;
    pending_.clear();
    stored_.clear();
}

void ChangeHistory::add(const std::vector<Rect>& changes) { pending_.insert(pending_.end(), changes.begin(), changes.end()); }

void ChangeHistory::replace_all(const Rect& whole) { pending_.assign(1, whole); }

void ChangeHistory::stored(std::uint64_t number, std::optional<Rect> cursor, recorder_core::PixelFormat format) {
    // pending_ is moved into the entry, then cleared so the next picture's changes start empty.
    stored_.push_back(Stored{number, std::move(pending_), cursor, format});
    pending_.clear();
    first_ = false;
    if (stored_.size() > KEPT) stored_.pop_front();
}

std::optional<std::vector<Rect>> ChangeHistory::changed_since(std::uint64_t holds, const std::optional<Rect>& cursor,
                                                              recorder_core::PixelFormat format) const {
    if (holds == 0) return std::nullopt;
    auto found = std::find_if(stored_.begin(), stored_.end(), [&](const Stored& s) { return s.number == holds; });
    if (found == stored_.end() || found->format != format) return std::nullopt;
    std::vector<Rect> rects;
    auto add_changes = [&](const std::vector<Rect>& changes) {
        for (const Rect& r : changes) {
            if (auto p = to_picture_(r)) rects.push_back(*p);
        }
    };
    // The held picture's own changes are already in it, so the list starts with its cursor
    // rectangle, which restores what the drawn cursor covered.
    if (found->cursor) rects.push_back(*found->cursor);
    for (auto it = std::next(found); it != stored_.end(); ++it) {
        add_changes(it->changes);
        if (it->cursor) rects.push_back(*it->cursor);
    }
    add_changes(pending_);
    if (cursor) rects.push_back(*cursor);
    if (rects.size() > MAX_RECTS) return std::nullopt;
    // The same area changing picture after picture (a video playing) is copied once.
    std::sort(rects.begin(), rects.end(),
              [](const Rect& a, const Rect& b) { return a.width * a.height > b.width * b.height; });
    // Sorting largest first lets a clipped rectangle be skipped when a bigger kept one already
    // covers it.
    std::vector<Rect> kept;
    std::int64_t area = 0;
    for (const Rect& r : rects) {
        const auto c = clip(r, picture_);
        if (!c || std::any_of(kept.begin(), kept.end(), [&](const Rect& k) { return contains(k, *c); })) continue;
        area += c->width * c->height;
        kept.push_back(*c);
    }
    // For a 1920x1080 picture, a kept area above 1036800 pixels returns none.
    if (2 * area > picture_.width * picture_.height) return std::nullopt;
    return kept;
}

stream::RowSpan ChangeHistory::changed_rows(const std::optional<Rect>& cursor,
                                            const std::optional<Rect>& last_cursor) const {
    if (first_) return {};
    const std::int64_t height = picture_.height;
    std::int64_t top = height, bottom = 0;
    auto add = [&](const Rect& r) {
        top = std::min(top, r.y);
        bottom = std::max(bottom, r.y + r.height);
    };
    for (const Rect& r : pending_) {
        if (auto p = to_picture_(r)) add(*p);
    }
    if (cursor) add(*cursor);
    if (last_cursor) add(*last_cursor);
    // With no rectangles, top stays at height and bottom clamps to it, which gives an empty span
    // at the bottom edge.
    top = std::clamp<std::int64_t>(top, 0, height);
    bottom = std::clamp<std::int64_t>(bottom, top, height);
    return {static_cast<std::uint32_t>(top), static_cast<std::uint32_t>(bottom)};
}

}  // namespace recorder_capture::x11
