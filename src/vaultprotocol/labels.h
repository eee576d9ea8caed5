// The fixed texts of the Shared Vault ceremony. They are mixed into the
// transcript, the comparison code, the transport keys, the proofs and every
// sealed package, and the protocol label is what a server advertises: two
// libraries agree only while both hold exactly these bytes, so they are
// defined here once and never change.
#pragma once

#include <string_view>

namespace zelvane::vaultprotocol {

using namespace std::string_view_literals;

// The protocol identifier: first field of the transcript and of every
// package's associated data, the offer's and every exchange file's
// "protocol".
inline constexpr std::string_view kProtocolLabel = "zelvane.shared-vault.ceremony1"sv;
// Ahead of the two sorted identity hashes in the transcript.
inline constexpr std::string_view kTranscriptSectionLabel = "vault-identities1"sv;
inline constexpr std::string_view kHostRoleLabel = "host"sv;
inline constexpr std::string_view kJoinerRoleLabel = "joiner"sv;
// HKDF salt and info of the comparison code (and the Argon2id salt of the
// stretched transcript it is drawn from).
inline constexpr std::string_view kCodeSaltLabel = "zelvane.shared-vault.code-salt"sv;
inline constexpr std::string_view kCodeInfoLabel = "zelvane.shared-vault.code-info"sv;
// The HKDF-info labels end in a zero byte.
inline constexpr std::string_view kTransportKeyLabel = "zelvane.shared-vault.transport/1\0"sv;
inline constexpr std::string_view kConfirmationLabel = "zelvane.shared-vault.confirmation/1\0"sv;
inline constexpr std::string_view kStatusLabel = "zelvane.shared-vault.poll-status/1\0"sv;
inline constexpr std::string_view kCompletionLabel = "zelvane.shared-vault.completed-ack/1\0"sv;

static_assert(kProtocolLabel.size() == 30);
static_assert(kTranscriptSectionLabel.size() == 17);
static_assert(kHostRoleLabel.size() == 4 && kJoinerRoleLabel.size() == 6);
static_assert(kCodeSaltLabel.size() == 30 && kCodeInfoLabel.size() == 30);
static_assert(kTransportKeyLabel.size() == 33 && kTransportKeyLabel.back() == '\0');
static_assert(kConfirmationLabel.size() == 36 && kConfirmationLabel.back() == '\0');
static_assert(kStatusLabel.size() == 35 && kStatusLabel.back() == '\0');
static_assert(kCompletionLabel.size() == 37 && kCompletionLabel.back() == '\0');

// The ceremony by exchanged files: the HKDF info of the key drawn from the
// one-time passphrase (it also opens every proof made with that key), and
// the purpose of the joiner's response proof.
inline constexpr std::string_view kOfflineLabel = "zelvane.shared-vault.offline-key/v01"sv;
inline constexpr std::string_view kResponseProofPurpose = "response-proof/v1"sv;
// The first field of every exchanged file.
inline constexpr std::string_view kOfflineMagic = "ZLVVLT01"sv;

static_assert(kOfflineLabel.size() == 36);
static_assert(kResponseProofPurpose.size() == 17);
static_assert(kOfflineMagic.size() == 8);

// Role and direction words, passed as parameters.
inline constexpr std::string_view kRoleHost = "host"sv;
inline constexpr std::string_view kRoleJoiner = "joiner"sv;
inline constexpr std::string_view kHostToJoiner = "host-to-joiner"sv;
inline constexpr std::string_view kJoinerToHost = "joiner-to-host"sv;

}  // namespace zelvane::vaultprotocol
