// The current user's browser trust over NSS: the shared database that
// Chromium-family browsers read (sql:$HOME/.pki/nssdb) and the database of
// each Firefox profile listed in profiles.ini. Our certificate is trusted
// for TLS server authentication only ("P,,": a trusted peer, not an
// authority).
//
// NSS is initialised once without a database; each database is opened as
// a slot of its own, changed, checked and closed before the next one is
// opened, since a trust change reaches one token only when the
// certificate sits in several open ones. Every NSS call runs under one
// process-wide mutex.
//
// A database protected by a password (Firefox's Primary Password) refuses
// writes without a login, and a legacy cert8.db is unsafe to write beside
// a running Firefox: both are left out and reported, never written.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"

namespace zelvane::platform {

struct TrustDatabase {
  enum class Kind { Shared, Firefox };
  enum class State { Usable, New, PasswordProtected, Legacy };
  Kind kind = Kind::Shared;
  std::string path;  // the folder
  State state = State::Usable;
};

class BrowserTrustStore {
public:
  // home is the user's home folder; empty takes $HOME (then the passwd
  // entry).
  explicit BrowserTrustStore(std::string home = "");

  // The databases there are or can be made, in the order they are used:
  // the shared one first, then Firefox's profiles as profiles.ini lists
  // them. The shared one is listed as New when it can be made.
  std::vector<TrustDatabase> Databases() const;
  // The databases left out (password-protected or legacy).
  std::vector<TrustDatabase> LeftOut() const;

  // At least one database is usable or can be made.
  bool Supported() const;
  // Every database that can be written holds the certificate with its
  // trust; false when there is none.
  base::Result<bool> Contains(const base::Bytes& der) const;
  // Adds the certificate with SSL-server trust to every database that can
  // be written, making the shared one when it does not exist.
  base::Status Install(const base::Bytes& der) const;
  // Deletes the certificate whose SHA-1 is reference from every database
  // that can be written; absence is success.
  base::Status Remove(const base::Bytes& reference) const;

private:
  std::string home_;
};

}  // namespace zelvane::platform
