// The page's localisation runtime: a translator over a text table (English
// by default, with an optional table of translations on top) and the walk
// that puts the translated texts into the page. Texts only ever become text
// nodes or attribute values, so a parameter can never add mark-up.
(function () {
  "use strict";

  const DEFAULT_LOCALE = "en";
  const PLACEHOLDER = /\{([A-Za-z][A-Za-z0-9_]*)\}/g;
  const SLOT_MARK = /<\/?slot\b[^>]*>/g;
  const EMPHASIS_MARK = /<(\/?)emphasis>/g;

  function pluralRules(locale) {
    try {
      return new Intl.PluralRules(locale);
    } catch (_) {
      return new Intl.PluralRules(DEFAULT_LOCALE);
    }
  }

  function createTranslator(table, options) {
    const opts = options || {};
    const locale = typeof opts.locale === "string" && opts.locale !== "" ? opts.locale : DEFAULT_LOCALE;
    const messages = opts.messages || {};
    const english = table || {};
    const rules = pluralRules(locale);
    const englishRules = pluralRules(DEFAULT_LOCALE);

    function issue(text) {
      if (opts.strict) throw new Error(text);
      if (typeof opts.onIssue === "function") opts.onIssue(text);
    }

    function has(key) {
      return Object.prototype.hasOwnProperty.call(messages, key) || Object.prototype.hasOwnProperty.call(english, key);
    }

    // The raw value of a key and the plural rules of the table it came from.
    function lookup(key) {
      if (Object.prototype.hasOwnProperty.call(messages, key)) return { value: messages[key], rules };
      if (Object.prototype.hasOwnProperty.call(english, key)) return { value: english[key], rules: englishRules };
      return null;
    }

    function category(rulesFor, key, params, name) {
      const n = params ? params[name] : undefined;
      if (typeof n !== "number" || !Number.isFinite(n)) {
        issue(`Missing plural count "${name}" for localisation key: ${key}`);
        return "other";
      }
      return rulesFor.select(n);
    }

    // The template a value stands for under the parameters: a text, a plural
    // form chosen by "count", or the joined categories of several counts.
    function template(key, found, params) {
      const v = found.value;
      if (typeof v === "string") return v;
      if (v && typeof v === "object") {
        if (Array.isArray(v.selectors)) {
          const cats = v.selectors.map((name) => category(found.rules, key, params, name));
          const joined = cats.join(".");
          if (typeof v[joined] === "string") return v[joined];
          const fallback = cats.map(() => "other").join(".");
          if (typeof v[fallback] === "string") return v[fallback];
          if (typeof v.other === "string") return v.other;
        } else {
          const cat = category(found.rules, key, params, "count");
          if (typeof v[cat] === "string") return v[cat];
          if (typeof v.other === "string") return v.other;
        }
      }
      issue(`Localisation key has no usable text: ${key}`);
      return `[${key}]`;
    }

    function substitute(key, text, params) {
      return text.replace(PLACEHOLDER, (whole, name) => {
        const p = params ? params[name] : undefined;
        if (typeof p === "string") return p;
        if (typeof p === "number") return String(p);
        issue(`Missing parameter "${name}" for localisation key: ${key}`);
        return whole;
      });
    }

    // The pieces of a text with their emphasis flags. Marks are split off
    // before the parameters go in, so a parameter holding "<emphasis>"
    // stays plain text.
    function parts(key, params) {
      const found = lookup(key);
      if (found === null) {
        issue(`Unknown localisation key: ${key}`);
        return [{ text: `[${key}]`, emphasis: false }];
      }
      const raw = template(key, found, params).replace(SLOT_MARK, "");
      const out = [];
      let depth = 0;
      let last = 0;
      const push = (text, emphasis) => {
        if (text === "") return;
        const prev = out[out.length - 1];
        if (prev && prev.emphasis === emphasis) prev.text += text;
        else out.push({ text, emphasis });
      };
      EMPHASIS_MARK.lastIndex = 0;
      let m;
      while ((m = EMPHASIS_MARK.exec(raw)) !== null) {
        push(substitute(key, raw.slice(last, m.index), params), depth > 0);
        last = m.index + m[0].length;
        if (m[1] === "") {
          if (depth > 0) issue(`Nested emphasis in localisation key: ${key}`);
          depth++;
        } else if (depth === 0) {
          issue(`Unmatched emphasis close in localisation key: ${key}`);
        } else {
          depth--;
        }
      }
      push(substitute(key, raw.slice(last), params), depth > 0);
      if (depth > 0) issue(`Unclosed emphasis in localisation key: ${key}`);
      return out;
    }

    function translate(key, params) {
      return parts(key, params)
        .map((p) => p.text)
        .join("");
    }

    function pattern(key) {
      const found = lookup(key);
      if (found === null) {
        issue(`Unknown localisation key: ${key}`);
        return `[${key}]`;
      }
      return found.value;
    }

    translate.parts = parts;
    translate.pattern = pattern;
    translate.has = has;
    translate.locale = locale;
    return Object.freeze(translate);
  }

  // Puts the pieces into an element: text nodes, emphasis as <strong>.
  function setParts(element, pieces) {
    const doc = element.ownerDocument;
    while (element.firstChild) element.removeChild(element.firstChild);
    for (const p of pieces) {
      if (p.emphasis) {
        const strong = doc.createElement("strong");
        strong.textContent = p.text;
        element.appendChild(strong);
      } else {
        element.appendChild(doc.createTextNode(p.text));
      }
    }
  }

  const ATTRIBUTES = ["aria-label", "placeholder", "title", "alt"];

  function localiseDocument(root, translate) {
    const scope = root && root.querySelectorAll ? root : document;
    for (const el of scope.querySelectorAll("[data-i18n]")) {
      setParts(el, translate.parts(el.getAttribute("data-i18n")));
    }
    for (const el of scope.querySelectorAll("[data-i18n-leading]")) {
      const text = translate(el.getAttribute("data-i18n-leading"));
      let node = el.firstChild;
      while (node && node.nodeType !== 3) node = node.nextSibling;
      if (node === null) {
        el.insertBefore(el.ownerDocument.createTextNode(text), el.firstChild);
        continue;
      }
      const m = /^(\s*)[\s\S]*?(\s*)$/.exec(node.nodeValue);
      node.nodeValue = m[1] + text + m[2];
    }
    for (const name of ATTRIBUTES) {
      for (const el of scope.querySelectorAll(`[data-i18n-${name}]`)) {
        el.setAttribute(name, translate(el.getAttribute(`data-i18n-${name}`)));
      }
    }
  }

  globalThis.ZelvaneLocalisation = Object.freeze({
    defaultLocale: DEFAULT_LOCALE,
    createTranslator,
    localiseDocument,
    setParts,
  });
})();
