// What the Service keeps for each open loopback playback session, book
// reader and conversion, so the lock and the sweep can close it.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/io.h"
#include "library/playback.h"
#include "metaprobe/probe_result.h"

namespace zelvane::provider {
class Process;
}
namespace zelvane::bookfile {
class Reader;
}

namespace zelvane::library {

// One open EPUB or CBZ book: the reader over the item's decrypting source,
// the closer of that source (closed exactly once, when the session ends) and
// the item it reads, so a lifecycle operation on the item can end it.
struct bookReadingSession {
  std::string assetID;
  std::shared_ptr<const base::ReaderAt> source;  // declared before reader: outlives it
  std::shared_ptr<bookfile::Reader> reader;
  std::shared_ptr<base::Closer> closer;
};

struct compatibleStream;

// The external playback that runs: removed exactly once, by whichever of
// the player's exit, the session's expiry or a stop takes mu first.
struct externalPlaybackRecord {
  std::string assetID;
  std::string token;
  std::shared_ptr<provider::Process> process;
  std::string providerName;
};

class compatibleStreamState;

// One live conversion endpoint, found again by its key (asset, security
// epoch, plan identity) for reuse or replacement.
struct compatibilityJob {
  std::string token;  // the playback token the job serves
  std::string key;
  std::string jobID;
  std::uint64_t epoch = 0;
  mediacompat::Plan plan;
  PlaybackSession session;  // the answer the start returned
  std::shared_ptr<compatibleStreamState> state;
};

// Guarded by the Service's main lock.
struct playbackSessionState {
  // Every open loopback playback session and what to close with it.
  std::map<std::string, std::vector<std::shared_ptr<base::Closer>>> sessions;
  std::map<std::string, std::string> sessionAssets;
  std::map<std::string, std::string> subtitleParents;
  // The asset that a live session plays; empty once the session is gone
  // or when it plays none.
  std::string liveSessionAsset(const std::string& token) const {
    if (!sessions.contains(token)) return {};
    auto a = sessionAssets.find(token);
    return a == sessionAssets.end() ? std::string() : a->second;
  }
  // The file each session reads, named by its open descriptor (device,
  // inode, size, modification and change times); absent when the source is
  // no single file.
  std::map<std::string, std::string> sessionSources;
  // What the managed FFprobe found in an item, with the file it was read
  // from: a later play of the same file goes without a second probe. Kept
  // while the library is unlocked, and for at most kRememberedInspections
  // items.
  struct rememberedInspection {
    std::string source;
    metaprobe::ProbeResult probe;
  };
  static constexpr std::size_t kRememberedInspections = 256;
  std::map<std::string, rememberedInspection> inspections;
  std::map<std::string, bookReadingSession> bookSessions;
  std::set<std::string> thumbnailTokens;
  std::set<std::string> thumbnailExtractionTokens;
  std::map<std::string, std::shared_ptr<compatibleStream>> compatibleStreams;
  std::map<std::string, std::shared_ptr<compatibilityJob>> compatibilityJobs;
  // Tokens that stand for a finished file after their loopback session was
  // stopped: the Manager reports them gone, yet they live until stopped.
  std::set<std::string> finalisedTokens;
  // The external player: the running playback, the token of a start still
  // preparing, and the callback of its events.
  std::shared_ptr<externalPlaybackRecord> externalPlayback;
  std::string externalPlaybackPreparingToken;
  ExternalPlaybackObserver externalPlaybackObserver;
};

}  // namespace zelvane::library
