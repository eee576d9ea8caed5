/*
 * Keeps a 32-byte key and its scope in one sealed file. Storing builds a JSON record, seals it to
 * the public key and replaces the file; loading reads the file, opens it with the private key and
 * passes the text to the decoder. Both directions fetch their key through one checked reader,
 * under different ownership rules. Intermediate buffers are overwritten as soon as the next step
 * is done with them.
 */
#include "hostservice/authorisation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/file.h"
#include "base/fs.h"
#include "crypto/sealed_box.h"
#include "hostservice/places.h"
#include "servermode/strict_json.h"

namespace zelvane::hostservice {

namespace {
std::atomic<KeyWipeHook> wipeHook{nullptr};

std::string storePath(const std::string& dir) { return base::JoinPath(dir, kAuthorisationFileName); }

// Reads a small key file without following a link, and checks who owns it
// and who may write it.
base::Result<base::SecretBuffer> readKeyFile(const std::string& path, bool publicKey) {
  // O_NONBLOCK keeps the open from hanging on a FIFO at this path, which the regular-file check
  // then refuses. O_NOFOLLOW covers only the last part of the path.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::PathErr("open", path, errno);
  base::Fd owned(fd);
  struct stat st;
  // Checks the open descriptor, not the path, so the facts belong to the very file that is read
  // below.
  if (::fstat(fd, &st) < 0) return base::PathErr("stat", path, errno);
  if (!S_ISREG(st.st_mode) || st.st_size > 4096) return ErrUntrustedSealingKey;
  if (publicKey) {
    // Mode 0644 passes, as 0644 & 022 is 0; 0664 leaves 020 and is refused.
    if (st.st_uid != 0 || (st.st_mode & 022) != 0) return ErrUntrustedSealingKey;
    struct stat dir;
    const std::string folder = base::DirName(path);
    // Whoever can write the folder can swap the file in it, so the folder must meet the same rule.
    // lstat makes a linked folder fail S_ISDIR.
    if (::lstat(folder.c_str(), &dir) < 0) return base::PathErr("stat", folder, errno);
    if (!S_ISDIR(dir.st_mode) || dir.st_uid != 0 || (dir.st_mode & 022) != 0) return ErrUntrustedSealingKey;
  } else if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    // The private key allows no group or other bits at all: 0600 and 0400 pass, 0640 leaves 040
    // and is refused.
    return ErrUntrustedSealingKey;
  }
  base::SecretBuffer buf(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  // A read may return less than asked for. If the file got shorter after fstat, the loop ends at
  // end of file and Shrink drops the unused tail.
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::PathErr("read", path, errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  buf.Shrink(got);
  return buf;
}
}  // namespace

void SetKeyWipeHookForTesting(KeyWipeHook hook) { wipeHook.store(hook); }
void keyWiped(const char* where, base::ByteView wiped) {
  // Loads the pointer once, so the hook tested is the hook called even if another thread changes
  // it.
  if (KeyWipeHook h = wipeHook.load()) h(where, wiped);
}

base::Result<base::Bytes> protectMachine(base::ByteView plain, base::Reader* random) {
  if (plain.empty()) return ErrEmptyProtectedMaterial;
  auto pub = readKeyFile(Places().sealPublicKey, true);
  if (!pub.ok()) return pub.error();
  return crypto::SealToP256(pub->view(), plain, random);
}

base::Result<base::SecretBuffer> unprotectMachine(base::ByteView blob) {
  if (blob.empty()) return ErrEmptyProtectedMaterial;
  auto priv = readKeyFile(Places().sealPrivateKey, false);
  if (!priv.ok()) return priv.error();
  return crypto::OpenSealedToP256(priv->view(), blob);
}

// Callers pass a 32-byte key and one of the two scopes; the decoder refuses other records on load.
base::Status storePersistentAuthorisation(const std::string& dataDir, base::ByteView key, const std::string& scope) {
  // The record is written by hand into a wiped buffer: the key never sits
  // in a JSON tree or a plain string.
  servermode::SecretText json;
  json.Append("{\"version\":1,\"scope\":");
  json.Append('"');
  json.Append(scope);  // "FULL" or "FAMILY": nothing to escape
  json.Append("\",\"authorisation\":\"");
  servermode::AppendBase64(json, key);
  json.Append("\"}");
  auto blob = protectMachine(json.view());
  if (!blob.ok()) return blob.error();
  base::Status s = base::ReplaceStateFile(storePath(dataDir), *blob, 0600);
  std::fill(blob->begin(), blob->end(), 0);
  return s;
}

base::Result<HostAuthorisation> decodePersistentAuthorisation(std::string_view text) {
  std::int64_t version = 0;
  std::string scope;
  base::SecretBuffer key;
  servermode::StrictReader r(text);
  bool ok = r.Object([&](std::string_view k) {
    if (k == "version") return r.Int64(version);
    if (k == "scope") return r.String(scope);
    if (k == "authorisation") return r.SecretBytes(key);
    return false;
  }) && r.End();
  // A record that lacks a field fails here too: version stays 0, the scope empty or the key zero
  // bytes long.
  if (!ok || version != 1 || key.size() != 32 || (scope != "FULL" && scope != "FAMILY")) {
    key.Clear();
    return ErrInvalidPersistentAuthorisation;
  }
  HostAuthorisation out;
  out.Key = base::SecretArray<32>::CopyOf(key.view());
  out.Scope = scope;
  key.Clear();
  keyWiped("loadPersistentAuthorisation", key.view());
  return out;
}

base::Result<HostAuthorisation> loadPersistentAuthorisation(const std::string& dataDir) {
  auto bytes = base::ReadFileBounded(storePath(dataDir), 64 * 1024);
  if (!bytes.ok()) return bytes.error();
  auto plain = unprotectMachine(*bytes);
  // Overwritten before the result is looked at, so that both outcomes are covered.
  std::fill(bytes->begin(), bytes->end(), 0);
  if (!plain.ok()) return plain.error();
  auto out = decodePersistentAuthorisation(
      std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  // The decoder read through a view into this buffer, so it is cleared only after the decoder has
  // returned its own copies.
  plain->Clear();
  return out;
}

void clearPersistentAuthorisation(const std::string& dataDir) { (void)base::RemoveStateFile(storePath(dataDir)); }

}  // namespace zelvane::hostservice
