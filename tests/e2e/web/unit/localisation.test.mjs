import assert from "node:assert/strict";
import { test } from "node:test";
import { loadClient } from "./load.mjs";

const { L, window } = loadClient();

const table = {
  "a.plain": "Hello {name}",
  "a.count": { one: "{count} file", other: "{count} files" },
  "a.only_other": { other: "{count} things" },
  "a.select": { selectors: ["files", "folders"], "one.one": "a file and a folder", "other.one": "{files} files and a folder", "other.other": "{files} files and {folders} folders" },
  "a.em": "Check the <emphasis>fingerprint</emphasis> first",
  "a.nested": "x <emphasis>a <emphasis>b</emphasis></emphasis>",
  "a.unclosed": "x <emphasis>open",
  "a.unmatched": "x </emphasis> y",
  "a.slot": "Press <slot name=\"button\"/>Go<slot/> now",
};

function translator(extra) {
  const issues = [];
  const t = L.createTranslator(table, { onIssue: (i) => issues.push(i), ...extra });
  return { t, issues };
}

test("translations", () => {
  const cases = [
    { name: "placeholder", key: "a.plain", params: { name: "Ana" }, want: "Hello Ana", issues: 0 },
    { name: "number parameter", key: "a.plain", params: { name: 7 }, want: "Hello 7", issues: 0 },
    { name: "missing parameter stays", key: "a.plain", params: {}, want: "Hello {name}", issues: 1 },
    { name: "object parameter stays", key: "a.plain", params: { name: {} }, want: "Hello {name}", issues: 1 },
    { name: "unknown key", key: "a.none", params: {}, want: "[a.none]", issues: 1 },
    { name: "plural one", key: "a.count", params: { count: 1 }, want: "1 file", issues: 0 },
    { name: "plural other", key: "a.count", params: { count: 3 }, want: "3 files", issues: 0 },
    { name: "plural zero is other in English", key: "a.count", params: { count: 0 }, want: "0 files", issues: 0 },
    { name: "plural falls back to other", key: "a.only_other", params: { count: 1 }, want: "1 things", issues: 0 },
    { name: "selectors", key: "a.select", params: { files: 2, folders: 1 }, want: "2 files and a folder", issues: 0 },
    { name: "selectors fall back to other.other", key: "a.select", params: { files: 1, folders: 5 }, want: "1 files and 5 folders", issues: 0 },
    { name: "emphasis dropped from the text", key: "a.em", params: {}, want: "Check the fingerprint first", issues: 0 },
    { name: "nested emphasis", key: "a.nested", params: {}, want: "x a b", issues: 1 },
    { name: "unclosed emphasis", key: "a.unclosed", params: {}, want: "x open", issues: 1 },
    { name: "unmatched close", key: "a.unmatched", params: {}, want: "x  y", issues: 1 },
    { name: "slot marks removed", key: "a.slot", params: {}, want: "Press Go now", issues: 0 },
    {
      name: "a parameter holding mark-up stays text",
      key: "a.plain",
      params: { name: "<emphasis>x</emphasis><img src=x>" },
      want: "Hello <emphasis>x</emphasis><img src=x>",
      issues: 0,
    },
  ];
  for (const c of cases) {
    const { t, issues } = translator();
    assert.equal(t(c.key, c.params), c.want, c.name);
    assert.equal(issues.length, c.issues, `${c.name}: ${issues.join("; ")}`);
  }
});

test("issue texts, strict mode, messages over English, parts and pattern", () => {
  const { t, issues } = translator();
  t("a.none");
  assert.deepEqual(issues, ["Unknown localisation key: a.none"]);
  const strict = L.createTranslator(table, { strict: true });
  assert.throws(() => strict("a.none"), /Unknown localisation key: a.none/);
  const fr = L.createTranslator(table, { locale: "fr", messages: { "a.plain": "Bonjour {name}" } });
  assert.equal(fr("a.plain", { name: "Ana" }), "Bonjour Ana");
  assert.equal(fr("a.em"), "Check the fingerprint first");
  assert.deepEqual(
    JSON.parse(JSON.stringify(t.parts("a.em"))),
    [
      { text: "Check the ", emphasis: false },
      { text: "fingerprint", emphasis: true },
      { text: " first", emphasis: false },
    ],
  );
  const markup = t.parts("a.plain", { name: "<emphasis>x</emphasis>" });
  assert.equal(markup.length, 1);
  assert.equal(markup[0].emphasis, false);
  assert.equal(t.pattern("a.count").one, "{count} file");
  assert.equal(L.defaultLocale, "en");
  assert.ok(Object.isFrozen(L));
});

test("localiseDocument: text, emphasis as elements, leading text and attributes", () => {
  const doc = window.document;
  doc.body.innerHTML = `
    <p id="p" data-i18n="a.em">old</p>
    <label id="l" data-i18n-leading="a.count">
      Old text <select></select></label>
    <input id="i" data-i18n-placeholder="a.plain" data-i18n-aria-label="a.em">
    <img id="g" data-i18n-alt="a.slot" data-i18n-title="a.slot">`;
  const t = L.createTranslator(table, { onIssue: () => {} });
  L.localiseDocument(doc, t);
  const p = doc.getElementById("p");
  assert.equal(p.textContent, "Check the fingerprint first");
  assert.equal(p.querySelector("strong").textContent, "fingerprint");
  const l = doc.getElementById("l");
  assert.equal(l.firstChild.nodeValue, "\n      [count] files ".replace("[count]", "{count}"));
  assert.ok(l.querySelector("select"), "the label keeps its control");
  const i = doc.getElementById("i");
  assert.equal(i.getAttribute("placeholder"), "Hello {name}");
  assert.equal(i.getAttribute("aria-label"), "Check the fingerprint first");
  assert.equal(doc.getElementById("g").getAttribute("alt"), "Press Go now");
  assert.equal(doc.getElementById("g").getAttribute("title"), "Press Go now");
});
