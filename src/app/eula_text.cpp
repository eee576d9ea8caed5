/*
 * Holds the licence agreement as one Markdown text built into the program, so it can be had
 * without reading a file from disk. There is no logic here: the pointer refers to a string literal
 * that lasts as long as the program runs, so a user of it neither frees nor changes it. The
 * wording makes concrete statements about the rest of the program, such as its data and cache
 * folders, AES-256-GCM, Argon2id, the loopback address and the LAN server being off at first. A
 * change to such behaviour needs a matching change to this text.
 */
#include "app/eula.h"

namespace zelvane::app {

// The raw string keeps quotes, parentheses and line breaks as typed and ends at the first )MD
// followed by a double quote, so that sequence cannot occur in the text. The title follows the
// opening parenthesis directly, or the text would begin with a blank line. Names such as
// $XDG_DATA_HOME are plain characters here and are not expanded. Section 24 cites sections 10, 18,
// 21 and 22 by number, so inserting a section ahead of them means updating that list too. The
// version and effective date are likewise plain text, edited by hand.
const char* const kEULAContent = R"MD(# Zelvane Software Licence Agreement

Document ID: ZV-LEG-001
Version: 1.1
Effective date: 15 December 2026

Please read this agreement before you create or open a private library. By choosing "Accept" you agree to it. If you do not agree, choose "Decline": the program closes and stores nothing.

## 1. Who this agreement is between

This agreement is between you, the person using this copy of Zelvane ("you"), and the makers of Zelvane ("we"). It covers this program, its desktop window, its help guides and any update of it that comes with this agreement.

## 2. What Zelvane is

Zelvane is a private media library for your own computer. It keeps a catalogue of your photos, videos, music and books, can protect media files by encrypting them in place, and plays protected media back without writing a readable copy to your disk.

## 3. Your licence

We grant you a personal, non-exclusive, non-transferable licence to install and use Zelvane on computers that you own or control, for your own media. You may make copies of the program for backup.

## 4. What you may not do

You may not sell, rent or sublicense the program, remove notices of its authorship, or use it to get around the rights of others in media that you do not have the right to copy or keep.

## 5. Your media stays yours

We claim no rights in your media, your catalogue or anything you store with Zelvane. You are responsible for having the right to keep, copy and protect the media you add.

## 6. What the program stores

Zelvane stores an encrypted catalogue of your library (names, folders, tags, ratings, playback history and the keys of protected media), your profile (your password's protected key material), its settings, its developer diagnostics when you turn them on, and the records of your acceptance of this agreement.

## 7. Where it stores it

On Linux, the library's data lives in the folder "Zelvane/QUARN1" under your data folder ($XDG_DATA_HOME, normally ~/.local/share). The window's temporary web data, help guides and media tools live in "Zelvane" under your cache folder ($XDG_CACHE_HOME, normally ~/.cache). The web view's data is emptied each time the window starts. Protected media stays where it was, in its own folders, in encrypted form.

## 8. How protection works

Protecting a file replaces its content with an encrypted container (AES-256-GCM) whose key is held in your encrypted catalogue. Your password, processed with Argon2id, unlocks the catalogue. Nothing in a protected file can be read without the catalogue's keys.

## 9. Your password and your recovery file

When you create your private library you choose a password and save a recovery file. Keep both safe and apart. We do not have them, cannot see them and cannot reset them.

## 10. Protected media cannot be recovered without them

If you lose your password and your recovery file, your protected media cannot be recovered: not by you, not by us, not by anyone. The same holds if the catalogue is lost and you kept no backup of it. This is how the protection is meant to work.

## 11. Nothing leaves your computer by itself

Zelvane does not send your media, your catalogue, your diagnostics or any information about you or your use of it anywhere. It has no accounts, no telemetry and no advertising, and it does not check for updates over the network.

## 12. The local media server

To play media in its window, Zelvane runs a media server that listens only on your own computer (the loopback address 127.0.0.1) and only answers requests that carry a short-lived token from the same user.

## 13. The LAN server, only when you turn it on

Zelvane can serve your library to your own devices on your local network. This server is off until you turn it on. While it is on, devices that you pair can browse and play the media that you allow; turning it off ends their access. What it serves, and to whom, is your choice and your responsibility.

## 14. Paired devices and shared vaults

When you pair a device or share a vault key ring with another library, key material is exchanged with that device or library over your local network or by files that you carry. Only pair devices and libraries that you control or trust.

## 15. Family Library

The Family Library shows only the media you mark as visible to it. It is a convenience for sharing a screen, not a security boundary against someone who knows your full password or has access to your account.

## 16. Developer diagnostics

Developer diagnostics are off unless you turn them on. When on, they record technical events that may include file names and folder paths. They stay on your computer; you decide whether to export and share them, and you can clear them at any time.

## 17. Other programs

Zelvane uses programs and libraries of other makers, such as FFmpeg, GTK, WebKitGTK and VLC, each under its own licence. Zelvane starts them only on your computer, with the files you chose.

## 18. Backups are your responsibility

Keep backups of your media and of the Zelvane data folder. Protecting, restoring, moving or deleting media changes files on your disks; a failing disk, a full disk or an interrupted operation can cause loss that only a backup repairs.

## 19. Deleting media

Some actions remove files or their protected copies on purpose, after asking you. Removed files may not be recoverable.

## 20. Updates

A newer version of Zelvane may come with a new version of this agreement, which you are then asked to accept. A new program version may also ask you to accept the same agreement again.

## 21. No warranty

Zelvane is provided "as is", without warranty of any kind, express or implied, including warranties of merchantability, fitness for a particular purpose and non-infringement. We do not warrant that it is free of faults or that it will keep your media safe in every circumstance.

## 22. Limitation of liability

To the extent the law allows, we are not liable for any loss of data, media, profits or use, or for any indirect, incidental or consequential damage arising from the use of, or the inability to use, Zelvane, even if we were told such damage was possible.

## 23. Your rights under law

Nothing in this agreement limits rights that the law of your country gives you and that cannot be limited by agreement.

## 24. Ending this agreement

You may end this agreement at any time by uninstalling Zelvane. It ends by itself if you break its terms. Sections 10, 18, 21 and 22 continue after it ends.

## 25. Export and local law

You are responsible for complying with the laws that apply to your use of encryption software and of the media you keep.

## 26. The whole agreement

This is the whole agreement between you and us about Zelvane. If a part of it cannot be enforced, the rest remains in force.

## 27. Contact

Questions about this agreement can be sent through the support address shown in the program's Help section, where this build has one.
)MD";

}  // namespace zelvane::app
