// Message keys to English templates. The generated part comes from the
// program's own localised errors; the page adds the texts it renders from
// keys alone (progress and status messages that carry no text of their own).
import { generatedCatalogue } from "../generated/catalogue";
import type { WireMessage } from "./bridge";

const pageCatalogue: Readonly<Record<string, string>> = {
  "manage_media.instruction.rechecking_confirmed_media_before_replacement":
    "Rechecking confirmed media before replacement",
  "manage_media.instruction.all_confirmed_files_are_protected_and_originals_retired":
    "All confirmed files are protected and originals retired",
  "target.diagnostics.retention": "Keeps the last {session_count} sessions, at most {size_mib} MiB",
};

export type Catalogue = Readonly<Record<string, string>>;

export const catalogue: Catalogue = { ...generatedCatalogue, ...pageCatalogue };

// The template with each {name} replaced by its parameter; a name without a
// parameter stays as written, so a missing value is visible, not silent.
export function fillTemplate(template: string, parameters: Readonly<Record<string, string>> | null | undefined): string {
  return template.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name: string) => {
    const v = parameters?.[name];
    return typeof v === "string" ? v : whole;
  });
}

// What the page shows for a message: its key's translation with the
// parameters when the catalogue knows the key, otherwise its own text.
export function messageText(m: WireMessage | null | undefined, table: Catalogue = catalogue): string {
  if (!m) return "";
  const key = m.key ?? "";
  if (key !== "" && Object.prototype.hasOwnProperty.call(table, key)) {
    return fillTemplate(table[key] as string, m.parameters);
  }
  return m.text ?? "";
}
