// Answer text to HTML: sections under "##" headings, lists, emphasis, code and formulas. The
// text is escaped before anything else, so an answer can never bring markup of its own; the
// only HTML that goes in besides the escaped text is ours and the typesetter's output.
//
// Formulas are typeset from their source text (pulled out before escaping), so "<" or "&" in a
// formula reaches the typesetter as written. A "$" opens an inline formula only when no white
// space follows it, and closes one only when no white space precedes it and no digit follows it,
// so "between $5 and $10" stays text.

export interface Typesetter {
  renderToString(source: string, options: Record<string, unknown>): string;
}

// Trust off (no \href, \url, \htmlClass and the like), sizes and macro expansion bounded.
export const TYPESET_LIMITS = { trust: false, maxSize: 20, maxExpand: 200, strict: 'ignore' } as const;

export function escapeHtml(text: string): string {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

type Kind = 'say-this-first' | 'deep-dive' | 'follow-up' | 'answer' | 'generic';

const KINDS: { words: string[]; kind: Kind; label: string; border: string }[] = [
  { words: ['SAY THIS FIRST', 'KEY POINT', 'KEY'], kind: 'say-this-first', label: 'SAY THIS FIRST', border: 'border-amber-500' },
  { words: ['DEEP DIVE', 'DEEP-DIVE'], kind: 'deep-dive', label: 'DEEP DIVE', border: 'border-cyan-500' },
  { words: ['FOLLOW'], kind: 'follow-up', label: 'FOLLOW-UP', border: 'border-violet-500' },
  { words: ['ANSWER', 'PERSONAL', 'SUGGEST'], kind: 'answer', label: 'ANSWER', border: 'border-blue-600' },
];

export function sectionKind(heading: string | null): Kind {
  if (heading === null) return 'generic';
  const h = heading.toUpperCase();
  return KINDS.find((k) => k.words.some((w) => h.includes(w)))?.kind ?? 'generic';
}

// ---- inline formulas ------------------------------------------------------------------------

// Placeholders for pulled-out formulas: private-use characters, no digits or asterisks, so no
// later rule touches them.
const MARK = '\uE000';
const MARK_END = '\uE001';
const MARK_BASE = 0xe100;
const INLINE_MATH = /(?<!\$)\$(?![$\s])([^$\n]+?)(?<![\s$])\$(?![$\d])/g;

interface Formulas {
  sources: string[];
}

function pullFormulas(text: string, into: Formulas): string {
  return text.replace(INLINE_MATH, (_, src: string) => {
    into.sources.push(src);
    return MARK + String.fromCharCode(MARK_BASE + into.sources.length - 1) + MARK_END;
  });
}

function putFormulas(html: string, f: Formulas, tex: Typesetter | null): string {
  return html.replace(new RegExp(`${MARK}(.)${MARK_END}`, 'g'), (_, c: string) => {
    const src = f.sources[c.charCodeAt(0) - MARK_BASE] ?? '';
    if (tex) {
      try {
        return tex.renderToString(src, { ...TYPESET_LIMITS, displayMode: false, throwOnError: true });
      } catch {
        // falls through to the source
      }
    }
    return escapeHtml(`$${src}$`);
  });
}

// ---- inline formatting ----------------------------------------------------------------------

function inline(text: string): string {
  return text
    .replace(/\*\*(.+?)\*\*/g, '<strong>$1</strong>')
    .replace(/\*([^*]+)\*/g, '<em>$1</em>')
    .replace(/`([^`]+)`/g, '<code class="rounded bg-zinc-100 px-1 text-[12px]">$1</code>');
}

const NUMBER_OR_MONEY = /\$\d(?:[\d.,]*\d)?[KMBkmb]?(?![A-Za-z])|\d(?:[\d.,]*\d)?%?/g;

function highlight(text: string): string {
  return text.replace(NUMBER_OR_MONEY, (m) => `<span class="font-semibold text-cyan-600">${m}</span>`);
}

// ---- lists ----------------------------------------------------------------------------------

function listHtml(lines: string[]): string {
  let out = '';
  let open: 'ul' | 'ol' | null = null;
  const close = () => {
    if (open) out += `</${open}>`;
    open = null;
  };
  const openList = (kind: 'ul' | 'ol') => {
    if (open === kind) return;
    close();
    open = kind;
    out += kind === 'ul' ? '<ul class="ml-5 list-disc">' : '<ol class="ml-5 list-decimal">';
  };
  for (const raw of lines) {
    const line = raw.trim();
    let m: RegExpExecArray | null;
    if (/^[-*•] /.test(line)) {
      openList('ul');
      out += `<li>${inline(line.slice(2))}</li>`;
    } else if ((m = /^\d+[.)] /.exec(line))) {
      openList('ol');
      out += `<li>${inline(line.slice(m[0].length))}</li>`;
    } else if (/^\*\*[^*]+\*\*[: ]/.test(line)) {
      openList('ul');
      out += `<li>${inline(line)}</li>`;
    } else if (line === '') {
      close();
    } else if (open) {
      out += `<li class="list-none">${inline(line)}</li>`;
    } else if (/^\*[^*]+\*$/.test(line)) {
      out += `<p class="text-xs italic text-zinc-500">${line.slice(1, -1)}</p>`;
    } else {
      out += `<p>${inline(line)}</p>`;
    }
  }
  close();
  return out;
}

// ---- sections -------------------------------------------------------------------------------

function body(kind: Kind, lines: string[]): string {
  const filled = lines.map((l) => l.trim()).filter(Boolean);
  switch (kind) {
    case 'say-this-first': {
      const text = filled.map((l) => l.replace(/^[-*•] /, '')).join(' ');
      return text ? `<p class="font-medium">${inline(highlight(text))}</p>` : '';
    }
    case 'deep-dive':
      return filled
        .map((l) => {
          const m = /^[-*•]\s+/.exec(l);
          return m
            ? `<div class="flex gap-2"><span class="text-cyan-600">•</span><span>${inline(l.slice(m[0].length))}</span></div>`
            : `<p>${inline(l)}</p>`;
        })
        .join('');
    case 'follow-up':
      return filled
        .map((l) => {
          const arrow = /^(?:→|&rarr;|-&gt;|->)\s*/.exec(l);
          if (arrow)
            return `<div class="flex gap-2"><span class="text-violet-600">→</span><span>${inline(l.slice(arrow[0].length))}</span></div>`;
          return `<p class="italic">${inline(l)}</p>`;
        })
        .join('');
    default:
      return listHtml(lines);
  }
}

function sections(raw: string, tex: Typesetter | null): string {
  const formulas: Formulas = { sources: [] };
  let text = escapeHtml(pullFormulas(raw, formulas));
  // Even out emphasis: unequal runs or triple asterisks become bold.
  text = text.replace(/(\*{1,3})([^\s*\n](?:[^*\n]*[^\s*\n])?)(\*{1,3})/g, (m, a: string, t: string, b: string) =>
    a.length === b.length && a.length < 3 ? m : `**${t}**`,
  );
  // A heading glued to the sentence before it gets its own line.
  text = text.replace(/([^\n#])## /g, '$1\n## ');
  // Bold lead-ins one after another become bullets.
  text = text.replace(/(\*\*[^*\n]+\*\*) {0,2}(?=\*\*[A-Z])/g, '$1\n- ');

  const parts: { heading: string | null; lines: string[] }[] = [];
  let current: { heading: string | null; lines: string[] } = { heading: null, lines: [] };
  for (const line of text.split('\n')) {
    const t = line.trim();
    if (t.startsWith('##')) {
      if (current.heading !== null || current.lines.length) parts.push(current);
      current = { heading: t.replace(/^##\s*/, ''), lines: [] };
    } else {
      current.lines.push(line);
    }
  }
  if (current.heading !== null || current.lines.length) parts.push(current);

  let html = '';
  for (const part of parts) {
    const kind = sectionKind(part.heading);
    const inner = body(kind, part.lines);
    if (kind === 'generic') {
      html += inner;
      continue;
    }
    const k = KINDS.find((x) => x.kind === kind)!;
    html +=
      `<div class="my-2 border-l-2 pl-3 ${k.border}" data-kind="${kind}">` +
      `<div class="text-[10px] font-bold uppercase tracking-wide text-zinc-500">${k.label}</div>${inner}</div>`;
  }
  return putFormulas(html, formulas, tex);
}

// ---- the whole answer -----------------------------------------------------------------------

function displayMath(source: string, tex: Typesetter | null): string {
  const src = source.trim();
  if (tex) {
    try {
      const out = tex.renderToString(src, { ...TYPESET_LIMITS, displayMode: true, throwOnError: false });
      return `<div class="overflow-x-auto">${out}</div>`;
    } catch {
      // shown as source below
    }
  }
  return `<div class="overflow-x-auto font-mono">$$${escapeHtml(src)}$$</div>`;
}

export function renderAnswer(answer: string, tex: Typesetter | null = null): string {
  // Our placeholders can't come from outside.
  let rest = answer.replace(/[\uE000\uE001]/g, '').replace(/^\s*\[(?:NEW|FOLLOWUP)\]\s*/, '');
  let html = '';
  for (;;) {
    const fence = rest.indexOf('```');
    const dollars = rest.indexOf('$$');
    if (fence < 0 && dollars < 0) break;
    if (fence >= 0 && (dollars < 0 || fence < dollars)) {
      const end = rest.indexOf('```', fence + 3);
      if (end < 0) break;
      html += sections(rest.slice(0, fence), tex);
      const inner = rest.slice(fence + 3, end);
      const nl = inner.indexOf('\n');
      const code = nl >= 0 ? inner.slice(nl + 1) : '';
      html += `<pre class="my-2 overflow-x-auto rounded bg-zinc-100 p-2 text-[12px]"><code>${escapeHtml(code)}</code></pre>`;
      rest = rest.slice(end + 3);
    } else {
      const end = rest.indexOf('$$', dollars + 2);
      if (end < 0) break;
      html += sections(rest.slice(0, dollars), tex);
      html += displayMath(rest.slice(dollars + 2, end), tex);
      rest = rest.slice(end + 2);
    }
  }
  return html + sections(rest, tex);
}

// ---- loading the typesetter -----------------------------------------------------------------

let loaded: Typesetter | null = null;
let loading: Promise<Typesetter | null> | null = null;

export function typesetter(): Typesetter | null {
  return loaded;
}

// Loads the typesetter and its style sheet (with its fonts) once; a style sheet that fails to
// load is ignored, formulas then show unstyled.
export function loadTypesetter(): Promise<Typesetter | null> {
  loading ??= (async () => {
    void import('katex/dist/katex.min.css').catch(() => {});
    try {
      const mod = await import('katex');
      loaded = (mod.default ?? mod) as Typesetter;
    } catch {
      loaded = null;
      loading = null;
    }
    return loaded;
  })();
  return loading;
}
