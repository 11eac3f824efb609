#include "shell/drawn_area.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "util/json.h"

namespace quill::shell {

namespace {

// The page side. An element counts as drawn when it paints a background, a border or replaced
// content (images, icons, fields); text counts by its lines. Shadows and outlines do not: on a
// screen without compositing they could only show as opaque blocks. Descendants of a drawn box
// that clips its overflow add nothing, and a box inside another's straight part is left out, so
// a bar's moving level marks inside its pill send no reports.
//
// It runs in a world of its own (the page can't see or stop it), off until the shell says the
// window is cut (`__QUILL_DRAWN_AREA__(true)`, once the page has loaded): a measure walks the whole
// page and reads its computed styles, which a busy page can't afford every frame for nothing. While
// on, a change (DOM, size, pointer, focus, fonts, the start or end of a transition or animation)
// asks for one measure at the next frame, all changes of a frame together; a transition or an
// animation that ends keeps it measuring every frame until it does. Endless animations (a spinner,
// a pulse) stay in place and don't. A hidden page is not measured: a change only marks it, and it
// is measured the moment it shows. Only a changed result is posted; anything unexpected reports the
// whole window.
constexpr std::string_view SCRIPT = R"JS(
(function () {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const send = window.__QUILL_SEND__;
  const channel = send ? { postMessage: (text) => send(text) } : handlers && handlers.__CHANNEL__;
  if (!channel || window.__QUILL_DRAWN_AREA__) return;
  const REPLACED = new Set(['img', 'svg', 'canvas', 'video', 'iframe', 'embed', 'object', 'input',
    'textarea', 'select', 'hr', 'progress', 'meter']);
  const SIDES = ['Top', 'Right', 'Bottom', 'Left'];
  const CORNERS = ['TopLeft', 'TopRight', 'BottomRight', 'BottomLeft'];
  const MAX_ELEMENTS = 4000;
  function alpha(c) {
    if (!c || c === 'transparent') return 0;
    const m = /\/\s*([-+.\deE]+)(%?)\s*\)\s*$/.exec(c) ||
      /^rgba\([^,]*,[^,]*,[^,]*,\s*([-+.\deE]+)(%?)\s*\)$/.exec(c);
    if (!m) return 1;
    const a = parseFloat(m[1]);
    return isNaN(a) ? 1 : m[2] ? a / 100 : a;
  }
  function painted(el, cs) {
    if (alpha(cs.backgroundColor) > 0 || cs.backgroundImage !== 'none') return true;
    for (const s of SIDES) {
      const style = cs['border' + s + 'Style'];
      if (parseFloat(cs['border' + s + 'Width']) > 0 && style !== 'none' && style !== 'hidden' &&
          alpha(cs['border' + s + 'Color']) > 0) return true;
    }
    return REPLACED.has(el.localName);
  }
  function radius(cs, w, h) {
    let r = Math.min(w, h) / 2;
    for (const c of CORNERS) {
      for (const part of String(cs['border' + c + 'Radius']).trim().split(/\s+/)) {
        const v = parseFloat(part);
        if (isNaN(v)) return 0;
        r = Math.min(r, part.endsWith('%') ? (v / 100) * Math.min(w, h) : v);
      }
    }
    return r > 0 ? Math.round(r * 100) / 100 : 0;
  }
  function measure() {
    const vw = window.innerWidth, vh = window.innerHeight;
    const whole = [[0, 0, vw, vh, 0]];
    const root = document.documentElement;
    if (!root) return [];
    const boxes = [];
    const add = (r, clip, rounded) => {
      const l = Math.max(r.left, clip.l), t = Math.max(r.top, clip.t);
      const rt = Math.min(r.right, clip.r), b = Math.min(r.bottom, clip.b);
      if (rt <= l || b <= t) return;
      const x = Math.floor(l), y = Math.floor(t);
      const w = Math.ceil(rt) - x, h = Math.ceil(b) - y;
      const cut = l !== r.left || t !== r.top || rt !== r.right || b !== r.bottom;
      boxes.push([x, y, w, h, cut ? 0 : Math.min(rounded, w / 2, h / 2)]);
    };
    const range = document.createRange();
    const stack = [[root, {l: 0, t: 0, r: vw, b: vh}]];
    let count = 0;
    while (stack.length) {
      if (++count > MAX_ELEMENTS) return whole;
      const [el, clip] = stack.pop();
      const cs = getComputedStyle(el);
      if (cs.display === 'none' || parseFloat(cs.opacity) === 0) continue;
      const shown = cs.visibility === 'visible';
      const own = shown && painted(el, cs);
      // A background on the root or the body fills the whole page.
      if (own && (el === root || el === document.body) && (alpha(cs.backgroundColor) > 0 ||
          cs.backgroundImage !== 'none')) return whole;
      const box = el.getBoundingClientRect();
      if (own) add(box, clip, radius(cs, box.width, box.height));
      if (REPLACED.has(el.localName)) continue;
      let inner = clip;
      if (cs.overflowX !== 'visible' || cs.overflowY !== 'visible') {
        if (own) continue;
        inner = {l: Math.max(clip.l, box.left), t: Math.max(clip.t, box.top),
                 r: Math.min(clip.r, box.right), b: Math.min(clip.b, box.bottom)};
      }
      for (const child of el.childNodes) {
        if (child.nodeType === Node.ELEMENT_NODE) {
          stack.push([child, inner]);
        } else if (shown && child.nodeType === Node.TEXT_NODE && /\S/.test(child.data)) {
          range.selectNodeContents(child);
          for (const r of range.getClientRects()) add(r, inner, 0);
        }
      }
    }
    // Biggest first; a box inside the straight part of a kept one adds nothing.
    boxes.sort((a, b) => b[2] * b[3] - a[2] * a[3]);
    const kept = [];
    const inside = (a, k) => {
      const r = k[4];
      const across = a[0] >= k[0] && a[0] + a[2] <= k[0] + k[2];
      const down = a[1] >= k[1] && a[1] + a[3] <= k[1] + k[3];
      return (across && a[1] >= k[1] + r && a[1] + a[3] <= k[1] + k[3] - r) ||
             (down && a[0] >= k[0] + r && a[0] + a[2] <= k[0] + k[2] - r);
    };
    for (const b of boxes) if (!kept.some((k) => inside(b, k))) kept.push(b);
    return kept;
  }
  // Whether a transition or an animation that comes to an end is under way.
  function moving() {
    if (!document.getAnimations) return false;
    for (const a of document.getAnimations()) {
      if (a.playState !== 'running') continue;
      const t = a.effect && a.effect.getComputedTiming ? a.effect.getComputedTiming() : null;
      if (!t || t.endTime !== Infinity) return true;
    }
    return false;
  }
  let on = false;
  let frame = 0;
  let stale = false;  // changed while hidden
  let last = null;
  function report() {
    stale = false;
    let boxes;
    try {
      boxes = measure();
    } catch (e) {
      boxes = [[0, 0, window.innerWidth, window.innerHeight, 0]];
    }
    const text = JSON.stringify(boxes);
    if (text !== last) {
      last = text;
      channel.postMessage(text);
    }
  }
  function run() {
    frame = 0;
    if (!on) return;
    if (document.hidden) {
      stale = true;
      return;
    }
    report();
    if (moving()) schedule();
  }
  function schedule() {
    if (!on || frame) return;
    if (document.hidden) {
      stale = true;
      return;
    }
    frame = requestAnimationFrame(run);
  }
  function shown() {
    if (on && stale && !document.hidden) run();
  }
  const observer = new MutationObserver(schedule);
  const EVENTS = ['resize', 'load', 'DOMContentLoaded', 'mouseover', 'mouseout', 'focusin',
    'focusout', 'transitionrun', 'transitionend', 'transitioncancel', 'animationstart',
    'animationend', 'animationcancel'];
  function switchTo(want) {
    want = !!want;
    if (want === on) return;
    on = want;
    if (on) {
      observer.observe(document, {subtree: true, childList: true, attributes: true,
        characterData: true});
      for (const e of EVENTS) window.addEventListener(e, schedule, true);
      document.addEventListener('visibilitychange', shown);
      if (document.fonts) document.fonts.addEventListener('loadingdone', schedule);
      // The shell knows nothing of what was posted before.
      last = null;
      stale = true;
      schedule();
    } else {
      observer.disconnect();
      for (const e of EVENTS) window.removeEventListener(e, schedule, true);
      document.removeEventListener('visibilitychange', shown);
      if (document.fonts) document.fonts.removeEventListener('loadingdone', schedule);
      if (frame) cancelAnimationFrame(frame);
      frame = 0;
      stale = false;
    }
  }
  Object.defineProperty(window, '__QUILL_DRAWN_AREA__', {value: switchTo, writable: false,
    configurable: false, enumerable: false});
})();
)JS";

constexpr int COORD_MIN = std::numeric_limits<std::int16_t>::min();
constexpr int COORD_MAX = std::numeric_limits<std::int16_t>::max();

std::expected<int, std::string> coordinate(const util::Json& v, std::size_t index) {
  if (!v.is_number() || !std::isfinite(v.get<double>()))
    return std::unexpected(fmt::format("box {}: not a number", index));
  return static_cast<int>(
      std::clamp(std::round(v.get<double>()), double{COORD_MIN}, double{COORD_MAX}));
}

}  // namespace

std::expected<std::vector<DrawnBox>, std::string> read_drawn_area(std::string_view report) {
  if (report.size() > MAX_DRAWN_REPORT)
    return std::unexpected(fmt::format("a report of {} bytes is too long", report.size()));
  auto parsed = util::parse(report);
  if (!parsed) return std::unexpected("not JSON");
  if (!parsed->is_array()) return std::unexpected("not a list of boxes");
  std::vector<DrawnBox> boxes;
  boxes.reserve(std::min(parsed->size(), MAX_DRAWN_BOXES));
  for (std::size_t i = 0; i < parsed->size(); ++i) {
    const auto& entry = (*parsed)[i];
    if (!entry.is_array() || entry.size() != 5)
      return std::unexpected(fmt::format("box {}: not [x, y, width, height, radius]", i));
    int values[4];
    for (std::size_t k = 0; k < 4; ++k) {
      auto v = coordinate(entry[k], i);
      if (!v) return std::unexpected(v.error());
      values[k] = *v;
    }
    if (values[2] < 0 || values[3] < 0)
      return std::unexpected(fmt::format("box {}: a negative size", i));
    if (!entry[4].is_number() || !std::isfinite(entry[4].get<double>()))
      return std::unexpected(fmt::format("box {}: not a number", i));
    DrawnBox box{values[0], values[1], values[2], values[3], 0};
    box.width = std::min(box.width, COORD_MAX - box.x);
    box.height = std::min(box.height, COORD_MAX - box.y);
    box.radius = std::clamp(entry[4].get<double>(), 0.0, std::min(box.width, box.height) / 2.0);
    if (box.width > 0 && box.height > 0) boxes.push_back(box);
  }
  if (boxes.size() > MAX_DRAWN_BOXES) {
    DrawnBox all = boxes.front();
    int right = all.x + all.width, bottom = all.y + all.height;
    for (const auto& b : boxes) {
      all.x = std::min(all.x, b.x);
      all.y = std::min(all.y, b.y);
      right = std::max(right, b.x + b.width);
      bottom = std::max(bottom, b.y + b.height);
    }
    return std::vector<DrawnBox>{{all.x, all.y, right - all.x, bottom - all.y, 0}};
  }
  return boxes;
}

std::vector<ShapeRect> shape_rectangles(const std::vector<DrawnBox>& boxes, int width, int height) {
  std::vector<ShapeRect> out;
  for (const auto& b : boxes) {
    const double r = std::clamp(b.radius, 0.0, std::min(b.width, b.height) / 2.0);
    const int top = std::max(b.y, 0);
    const int bottom = std::min(b.y + b.height, height);
    const std::size_t first = out.size();
    for (int y = top; y < bottom; ++y) {
      // How far the corner's circle lies inside the box on this row, measured at pixel centres.
      const double centre = y + 0.5;
      double dy = 0;
      if (centre < b.y + r) dy = b.y + r - centre;
      if (centre > b.y + b.height - r) dy = centre - (b.y + b.height - r);
      const double inset = dy > 0 ? r - std::sqrt(std::max(0.0, r * r - dy * dy)) : 0;
      const int left = std::max(static_cast<int>(std::ceil(b.x + inset - 0.5)), 0);
      const int right =
          std::min(static_cast<int>(std::floor(b.x + b.width - inset - 0.5)) + 1, width);
      if (right <= left) continue;
      ShapeRect row{left, y, right - left, 1};
      if (out.size() > first) {
        ShapeRect& prev = out.back();
        if (prev.x == row.x && prev.width == row.width && prev.y + prev.height == y) {
          ++prev.height;
          continue;
        }
      }
      out.push_back(row);
    }
  }
  return out;
}

std::string drawn_area_script() {
  std::string s(SCRIPT);
  const std::string_view key = "__CHANNEL__";
  s.replace(s.find(key), key.size(), DRAWN_AREA_CHANNEL);
  return s;
}

std::string drawn_area_switch(bool active) {
  return fmt::format("window.__QUILL_DRAWN_AREA__ && window.__QUILL_DRAWN_AREA__({});",
                     active ? "true" : "false");
}

}  // namespace quill::shell
