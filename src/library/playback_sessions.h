// What the Service keeps for each open loopback playback session, book
// reader and conversion, so the lock and the sweep can close it.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/io.h"

namespace zelvane::library {

struct bookSession {
  std::shared_ptr<base::Closer> closer;
};

struct compatibleStream;

struct compatibilityJob {
  std::string token;  // the playback token the job serves
};

// Guarded by the Service's main lock.
struct playbackSessionState {
  // Every open loopback playback session and what to close with it.
  std::map<std::string, std::vector<std::shared_ptr<base::Closer>>> sessions;
  std::map<std::string, std::string> sessionAssets;
  std::map<std::string, std::string> subtitleParents;
  std::map<std::string, bookSession> bookSessions;
  std::set<std::string> thumbnailTokens;
  std::set<std::string> thumbnailExtractionTokens;
  std::map<std::string, std::shared_ptr<compatibleStream>> compatibleStreams;
  std::map<std::string, std::shared_ptr<compatibilityJob>> compatibilityJobs;
};

}  // namespace zelvane::library
