// Kept as text in the program, so that an archive needs nothing beside
// neb-export and loads nothing from outside its folder.
#include "export/html_assets.h"

namespace neb {

namespace {

// The selectors are tied to the classes and ids that html_sink.cpp writes, so a rename has to
// happen in both. Colours go through the variables in :root, and the dark scheme only sets those
// again; a colour written straight into a rule would stay the same in both schemes. The message
// table has a fixed layout: the col widths decide it, and the subject column, which has none,
// takes what is left. Giving #search a display value would override its hidden attribute and show
// the box without the script. In this raw string the backslash of \2691 reaches the CSS as it
// stands.
constexpr std::string_view kStyle = R"css(/* neb-export web archive */
:root {
  color-scheme: light dark;
  --bg: #fcfcfa; --fg: #1c1c1a; --muted: #5f5f5a; --link: #0b57d0; --line: #d6d6cf;
  --bar: #4a78c2; --mark: #b3261e; --pre: #f1f1ec;
}
@media (prefers-color-scheme: dark) {
  :root {
    --bg: #131312; --fg: #e4e4df; --muted: #a3a39c; --link: #8ab4f8; --line: #3a3a36;
    --bar: #7aa2e0; --mark: #f28b82; --pre: #1d1d1b;
  }
}
* { box-sizing: border-box; }
html { background: var(--bg); color: var(--fg); }
body {
  margin: 0 auto; max-width: 62rem; padding: 0.75rem;
  font: 16px/1.45 system-ui, -apple-system, "Segoe UI", sans-serif;
  background: var(--bg); color: var(--fg); overflow-wrap: anywhere;
}
a { color: var(--link); }
h1 { font-size: 1.5rem; margin: 0.5rem 0; }
h2 { font-size: 1.15rem; margin: 1.25rem 0 0.25rem; }
nav { display: flex; flex-wrap: wrap; gap: 0.25rem 1rem; margin-bottom: 0.5rem; }
#search { margin: 0.5rem 0 1rem; }
#q { width: 100%; max-width: 30rem; font: inherit; padding: 0.3rem 0.5rem; }
#results li { margin: 0.2rem 0; }
.date, .muted, .meta { color: var(--muted); }
.flag { color: var(--mark); }
pre {
  font-family: "DejaVu Sans Mono", "Cascadia Mono", Consolas, Menlo, "Liberation Mono", monospace;
  font-size: 0.875rem; line-height: 1.2; white-space: pre; overflow-x: auto;
  overflow-wrap: normal; background: var(--pre); padding: 0.5rem; margin: 0.5rem 0;
}
pre.head { margin-bottom: 0; border-bottom: 1px solid var(--line); }
pre.body { margin-top: 0; }
table { border-collapse: collapse; width: 100%; table-layout: fixed; }
th, td { text-align: left; padding: 0.2rem 0.35rem; border-bottom: 1px solid var(--line); vertical-align: top; }
col.date { width: 7.5rem; } col.from { width: 24%; } col.size { width: 4.5rem; } col.flag { width: 1.75rem; }
td.size { text-align: right; }
article { border-top: 2px solid var(--line); margin-top: 1.25rem; }
article.marked h2::before { content: "\2691  "; color: var(--mark); }
.chart { display: block; width: 100%; height: 8rem; margin: 0.5rem 0 0; }
.chart rect { fill: var(--bar); }
.chart a:hover rect, .chart a:focus rect { fill: var(--mark); }
.range { display: flex; justify-content: space-between; margin: 0 0 1rem; color: var(--muted); font-size: 0.85rem; }
ul.years { padding-left: 1.25rem; }
ul.years li { margin: 0.25rem 0; }
@media (max-width: 36rem) {
  col.date { width: 5.5rem; } col.size { width: 3.5rem; }
  body { font-size: 15px; padding: 0.5rem; }
}
)css";

// Each keystroke starts a search with a new generation number; after each wait for index files, a
// search that is no longer the latest stops, so slow loads can't overwrite newer results. Every
// file is requested once, as its promise is kept in loads, and onerror resolves too, so a piece
// that fails to load counts as holding no words instead of stalling the search. Words are looked
// up by piece: "mail" is in w-ma.js, "été" in w-_t.js. The lists of all typed words are
// intersected by walking both in step, which needs them ascending: 3,10,46 and 10,12,46 leave
// 10,46.
constexpr std::string_view kSearch = R"js(// Search of the web archive. The index is split into script files by the
// first two characters of a word; a page adds the ones a search needs, so it
// works from file:// (where browsers refuse fetch) as well as from a server.
(function () {
  'use strict';
  var box = document.getElementById('search');
  if (!box) return;
  var input = document.getElementById('q');
  var found = document.getElementById('found');
  var list = document.getElementById('results');
  var kShown = 100, kRowsPerPiece = 1000;
  var pieces = null, words = {}, rows = {}, loads = {}, generation = 0;

  window.nebPieces = function (names) {
    pieces = {};
    names.forEach(function (n) { pieces[n] = true; });
  };
  window.nebWords = function (piece, table) { words[piece] = table; };
  window.nebRows = function (piece, table) { rows[piece] = table; };

  function load(file) {
    if (!loads[file]) {
      loads[file] = new Promise(function (resolve) {
        var s = document.createElement('script');
        s.src = 'search/' + file;
        s.onload = resolve;
        s.onerror = resolve;
        document.head.appendChild(s);
      });
    }
    return loads[file];
  }

  // Words as the archive was indexed: runs of letters and digits, ASCII
  // letters in lower case.
  function split(text) {
    var lower = text.replace(/[A-Z]/g, function (c) { return c.toLowerCase(); });
    var seen = {}, out = [];
    (lower.match(/[\p{L}0-9]+/gu) || []).forEach(function (w) {
      if (!seen[w]) { seen[w] = true; out.push(w); }
    });
    return out;
  }

  function pieceOf(word) {
    return Array.from(word).slice(0, 2).map(function (c) {
      return /^[a-z0-9]$/.test(c) ? c : '_';
    }).join('');
  }

  // The numbers of the messages holding `word`, in date order.
  function holders(word) {
    var table = words[pieceOf(word)];
    if (!table || !Object.prototype.hasOwnProperty.call(table, word)) return [];
    var v = table[word];
    if (typeof v !== 'string') return v;
    var parts = v.split(','), out = new Array(parts.length), at = 0;
    for (var i = 0; i < parts.length; i++) { at += parseInt(parts[i], 36); out[i] = at; }
    table[word] = out;
    return out;
  }

  function intersect(a, b) {
    var out = [], i = 0, j = 0;
    while (i < a.length && j < b.length) {
      if (a[i] < b[j]) i++;
      else if (a[i] > b[j]) j++;
      else { out.push(a[i]); i++; j++; }
    }
    return out;
  }

  function span(cls, text) {
    var s = document.createElement('span');
    s.className = cls;
    s.textContent = text;
    return s;
  }

  function render(count, first) {
    list.textContent = '';
    found.textContent = count === 0 ? 'No message holds every word.' :
      (count === 1 ? '1 message' : count + ' messages') +
      (count > first.length ? ', the first ' + first.length + ' shown' : '');
    first.forEach(function (id) {
      var r = rows[Math.floor(id / kRowsPerPiece)][id % kRowsPerPiece];
      var li = document.createElement('li'), a = document.createElement('a');
      a.href = r[0] + '.html#m' + r[1];
      a.appendChild(span('subj', r[4] || '(no subject)'));
      li.appendChild(a);
      li.appendChild(document.createTextNode(' '));
      li.appendChild(span('muted', r[3] + ', '));
      li.appendChild(span('date', r[2]));
      list.appendChild(li);
    });
  }

  function search() {
    var gen = ++generation, start = performance.now(), typed = split(input.value);
    if (typed.length === 0) {
      list.textContent = '';
      found.textContent = '';
      return;
    }
    load('pieces.js').then(function () {
      var need = {};
      typed.forEach(function (w) { if (pieces && pieces[pieceOf(w)]) need[pieceOf(w)] = true; });
      return Promise.all(Object.keys(need).map(function (p) { return load('w-' + p + '.js'); }));
    }).then(function () {
      if (gen !== generation) return null;
      var hits = null;
      typed.forEach(function (w) { hits = hits === null ? holders(w) : intersect(hits, holders(w)); });
      var first = hits.slice(0, kShown), need = {};
      first.forEach(function (id) { need[Math.floor(id / kRowsPerPiece)] = true; });
      return Promise.all(Object.keys(need).map(function (p) { return load('m-' + p + '.js'); }))
        .then(function () {
          if (gen !== generation) return;
          render(hits.length, first);
          document.documentElement.setAttribute('data-search-ms',
                                                String(Math.round(performance.now() - start)));
        });
    });
  }

  box.hidden = false;
  input.addEventListener('input', search);
  if (input.value) search();
})();
)js";

}  // namespace

// The view is of a constant that lasts as long as the program, so callers need not copy it. The
// last page task writes these bytes unchanged as style.css, which every page links to. The pages'
// policy allows styles from the archive's own files only, so a style attribute or block in a page
// would have no effect; new rules belong here.
std::string_view HtmlStyleSheet() { return kStyle; }

// The script reads what WriteSearchShare and WriteSearchRows write, so their formats must change
// together. A word's messages are positions in date order, stored as base 36 differences: 3, 10
// and 46 become "3,7,10", since 36 is "10", and holders adds them up again, then keeps the array
// in place of the string. Position 2345 is row 345 of m-2.js, so kRowsPerPiece must equal the
// sink's. A row holds page name, anchor, date, sender and subject in that order, and render reads
// them by index, setting them as text so that a subject is never parsed as markup.
std::string_view HtmlSearchScript() { return kSearch; }

}  // namespace neb
