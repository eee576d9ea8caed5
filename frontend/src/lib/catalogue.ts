// Message keys to English templates. The generated part comes from the
// program's own localised errors; the page adds the texts it renders from
// keys alone (progress and status messages that carry no text of their own).
import { generatedCatalogue } from "../generated/catalogue";
import type { WireMessage } from "./bridge";
import { errorKeyTexts, plainErrorText } from "./codetexts";
import { t } from "./messages";

const pageCatalogue: Readonly<Record<string, string>> = {
  "manage_media.instruction.rechecking_confirmed_media_before_replacement":
    "Rechecking confirmed media before replacement",
  "manage_media.instruction.all_confirmed_files_are_protected_and_originals_retired":
    "All confirmed files are protected and originals retired",
  "target.diagnostics.retention": "Keeps the last {session_count} sessions, at most {size_mib} MiB",
};

export type Catalogue = Readonly<Record<string, string>>;

// Error keys whose table text is the program's internal wording take the
// page's sentence.
export const catalogue: Catalogue = { ...generatedCatalogue, ...errorKeyTexts, ...pageCatalogue };

// The template with each {name} replaced by its parameter; a name without a
// parameter stays as written, so a missing value is visible, not silent.
export function fillTemplate(template: string, parameters: Readonly<Record<string, string>> | null | undefined): string {
  return template.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name: string) => {
    const v = parameters?.[name];
    return typeof v === "string" ? v : whole;
  });
}

const known = (table: Catalogue, key: string) => key !== "" && Object.prototype.hasOwnProperty.call(table, key);

// What the page shows for a message: its key's translation with the
// parameters when the catalogue knows the key, otherwise its own text.
export function messageText(m: WireMessage | null | undefined, table: Catalogue = catalogue): string {
  if (!m) return "";
  const key = m.key ?? "";
  if (known(table, key)) return fillTemplate(table[key] as string, m.parameters);
  return m.text ?? "";
}

// What the page shows for an error: its key's translation; a key the
// catalogue lacks gives one plain sentence, never the program's internal
// words; an error without a key is its plain text when a person can read
// it as it is, or the sentence for it (see plainErrorText).
export function errorMessageText(m: WireMessage | null | undefined, table: Catalogue = catalogue): string {
  const key = m?.key ?? "";
  if (known(table, key)) return fillTemplate(table[key] as string, m?.parameters);
  if (key !== "") return t.errors.fallback;
  return plainErrorText(m?.text);
}

// For the flows where every refusal the user can act on carries a key
// (creating, unlocking, the recovery file, a new password): a text without
// one is the library's internal detail, so only the plain sentence shows.
export function keyedErrorText(m: WireMessage | null | undefined, table: Catalogue = catalogue): string {
  const key = m?.key ?? "";
  return known(table, key) ? fillTemplate(table[key] as string, m?.parameters) : t.errors.fallback;
}
