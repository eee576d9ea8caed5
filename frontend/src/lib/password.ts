// The library's rule for a password: its UTF-8 form is 12 to 1,024 bytes.
// The forms check it before sending, so the user reads the rule instead of
// a refusal.
export const passwordMinBytes = 12;
export const passwordMaxBytes = 1024;

export function passwordFitsRule(password: string): boolean {
  const n = new TextEncoder().encode(password).length;
  return n >= passwordMinBytes && n <= passwordMaxBytes;
}
