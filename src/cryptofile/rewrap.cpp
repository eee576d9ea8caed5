/*
 * Changing the vault key needs only a new preamble, because the payload records stay encrypted
 * under a file key that does not change. The source is verified in full, then its preamble is read
 * again to unwrap the file key and decrypt the private header. Both are sealed anew with the new
 * public envelope as associated data. The destination is first touched after all of that has
 * succeeded; the payload is then copied and hashed piece by piece.
 */
#include "cryptofile/rewrap.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "base/random.h"
#include "crypto/crypto.h"
#include "cryptofile/envelope.h"
#include "cryptofile/errors.h"
#include "cryptofile/reader.h"

namespace zelvane::cryptofile {
namespace {

constexpr std::size_t kCopyPiece = 1u << 20;

// Holds a reference, so the buffer must be declared before its guard: destructors run in reverse
// order, and the wipe then happens while the buffer still exists, on early returns too.
struct WipeOnExit {
  base::Bytes& b;
  ~WipeOnExit() { base::Wipe(b); }
};

}  // namespace

base::Result<RewrapResult> RewrapPreamble(const base::Context& ctx, const base::ReaderAt* src, std::int64_t srcSize,
                                          WriteSeeker dst, const Key& oldKey, const Key& newKey,
                                          base::Reader* random, const ProgressFunc& progress) {
  if (src == nullptr || !dst || srcSize < kMinFileSize) return ErrInvalidFormat;
  if (crypto::ConstantTimeEqual(oldKey.view(), newKey.view())) return ErrInvalidFormat;

  PrivateHeader verified;
  {
    auto opened = Open(src, srcSize, oldKey);
    if (!opened.ok()) return opened.error();
    std::unique_ptr<File> f = std::move(opened).value();
    // Runs before any write, so a damaged payload is refused with dst untouched. Whatever the
    // outcome, f is closed before this block is left.
    if (auto st = f->VerifyWithProgress(ctx, progress); !st.ok()) {
      (void)f->Close();
      return st.error();
    }
    auto h = f->Header();
    (void)f->Close();
    if (!h.ok()) return h.error();
    verified = std::move(h).value();
  }

  EnvelopeBytes oldBytes{};
  if (!readFullAt(*src, oldBytes, 0).ok()) return ErrInvalidFormat;
  auto oldEnv = parsePublicEnvelope(oldBytes);
  if (!oldEnv.ok()) return oldEnv.error();
  const std::int64_t preamble = oldEnv->preambleLength();
  if (srcSize < preamble) return ErrInvalidFormat;

  Key fileKey;
  {
    base::Bytes wrapped(oldEnv->WrappedDEKLength);
    WipeOnExit wipeWrapped{wrapped};
    if (!readFullAt(*src, wrapped, kEnvelopeSize).ok()) return ErrInvalidFormat;
    auto vault = newGCM(oldKey.view());
    if (!vault.ok()) return vault.error();
    // A wrapped key is 32 key bytes plus a 16-byte tag, 48 in all, and opens only with the exact
    // envelope bytes it was sealed with. A wrong length and a failed open both clear fileKey and
    // give the same error.
    if (wrapped.size() != kKeySize + crypto::kTagSize ||
        !vault->OpenInto(fileKey.span(), oldEnv->WrapNonce, wrapped, oldBytes).ok()) {
      fileKey.Clear();
      return ErrAuthenticationFailed;
    }
  }
  auto gcm = newGCM(fileKey.view());
  if (!gcm.ok()) return gcm.error();

  base::Bytes plain(oldEnv->PrivateLength - crypto::kTagSize);
  WipeOnExit wipePlain{plain};
  {
    base::Bytes sealed(oldEnv->PrivateLength);
    WipeOnExit wipeSealed{sealed};
    if (!readFullAt(*src, sealed, static_cast<std::int64_t>(kEnvelopeSize + oldEnv->WrappedDEKLength)).ok()) {
      return ErrInvalidFormat;
    }
    if (!gcm->OpenInto(plain, oldEnv->PrivateNonce, sealed, oldBytes).ok()) return ErrAuthenticationFailed;
  }
  {
    auto again = parsePrivateHeader(plain);
    // src has been read twice by now, so the header decrypted here must equal the one Open
    // produced; a source whose header changed in between is refused.
    if (!again.ok() || !(*again == verified)) return ErrInvalidPrivateHeader;
  }

  publicEnvelope env = *oldEnv;
  if (auto st = base::ReadRandom(random, env.WrapNonce); !st.ok()) {
    return base::Errorf("generate wrap nonce: %w", st.error());
  }
  if (auto st = base::ReadRandom(random, env.Padding); !st.ok()) {
    return base::Errorf("generate reserved padding: %w", st.error());
  }
  // The file key is reused with different associated data, and AES-GCM must not repeat a nonce
  // under one key, so the old private nonce is excluded as well.
  ZV_TRY(fillPrivateNonce(random, env.PrivateNonce, &oldEnv->PrivateNonce, env.ChunkNoncePrefix));
  const KeyID oldID = DeriveKeyID(oldKey);
  const KeyID newID = DeriveKeyID(newKey);
  // Overwrites the start of the random padding, so it has to follow that draw. It also has to
  // precede marshal, since newBytes is both written out and authenticated by the two seals below.
  std::memcpy(env.Padding.data(), kKeyIDMarker.data(), kKeyIDMarker.size());
  std::copy(newID.begin(), newID.end(), env.Padding.begin() + kKeyIDMarker.size());
  const EnvelopeBytes newBytes = env.marshal();

  base::Bytes wrapped;
  {
    auto vault = newGCM(newKey.view());
    if (!vault.ok()) return vault.error();
    auto sealed = vault->Seal(env.WrapNonce, fileKey.view(), newBytes);
    if (!sealed.ok()) return sealed.error();
    wrapped = std::move(sealed).value();
  }
  WipeOnExit wipeWrapped{wrapped};
  if (wrapped.size() != kWrappedDEKLength) return ErrInvalidFormat;
  base::Bytes sealedHeader(plain.size() + crypto::kTagSize);
  WipeOnExit wipeSealedHeader{sealedHeader};
  ZV_TRY(gcm->SealInto(sealedHeader, env.PrivateNonce, plain, newBytes));
  if (sealedHeader.size() != env.PrivateLength) return ErrInvalidPrivateHeader;

  if (auto pos = dst.seeker->Seek(0, base::Whence::Start); !pos.ok()) {
    return base::Errorf("seek conversion destination: %w", pos.error());
  }
  if (auto st = writeFull(*dst.writer, newBytes); !st.ok()) {
    return base::Errorf("write converted public envelope: %w", st.error());
  }
  if (auto st = writeFull(*dst.writer, wrapped); !st.ok()) {
    return base::Errorf("write converted wrapped key: %w", st.error());
  }
  base::Wipe(wrapped);
  if (auto st = writeFull(*dst.writer, sealedHeader); !st.ok()) {
    return base::Errorf("write converted private header: %w", st.error());
  }
  base::Wipe(sealedHeader);

  const std::int64_t payloadLength = srcSize - preamble;
  crypto::Sha256Hasher digest;
  base::Bytes piece(static_cast<std::size_t>(std::min<std::int64_t>(kCopyPiece, payloadLength)));
  std::int64_t copied = 0;
  while (copied < payloadLength) {
    ZV_TRY(contextError(ctx));
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(kCopyPiece, payloadLength - copied));
    base::IOResult got = src->ReadAt(base::MutableByteView(piece.data(), want), preamble + copied);
    const std::size_t n = std::min(got.n, want);
    // Bytes that arrive together with an error are still written, hashed and counted before the
    // error is looked at.
    if (n > 0) {
      if (auto st = writeFull(*dst.writer, base::ByteView(piece.data(), n)); !st.ok()) {
        return base::Errorf("copy encrypted payload: %w", st.error());
      }
      digest.Update(base::ByteView(piece.data(), n));
      copied += static_cast<std::int64_t>(n);
    }
    if (progress) progress(static_cast<std::uint64_t>(copied), static_cast<std::uint64_t>(payloadLength));
    // A reader may report the end together with the last bytes it delivers.
    if (got.err && !(n == want && base::Is(got.err, base::ErrEOF))) {
      return base::Errorf("read encrypted payload: %w", got.err);
    }
    // Unlike in readFullAt, a short read without an error is not continued: 10 bytes of a wanted
    // 100 fail here.
    if (!got.err && n < want) return base::Errorf("read encrypted payload: %w", base::ErrUnexpectedEOF);
  }

  // The new preamble has the old one's length, so srcSize is the final size. Without this step a
  // longer destination would keep its old tail.
  if (auto* t = dynamic_cast<base::Truncater*>(dst.writer)) {
    if (auto st = t->Truncate(srcSize); !st.ok()) {
      return base::Errorf("truncate converted destination: %w", st.error());
    }
  }

  RewrapResult result;
  result.Header = std::move(verified);
  result.PayloadOffset = preamble;
  result.PayloadLength = payloadLength;
  result.PayloadSHA256 = digest.Final();
  result.OldKeyID = oldID;
  result.NewKeyID = newID;
  return result;
}

}  // namespace zelvane::cryptofile
