// Book sessions and reading state. EPUB and CBZ books are opened inside the
// library from their decrypting source and served a chapter at a time;
// PDF books become a loopback playback session for the window's renderer.
#include "library/books.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/text.h"
#include "catalogue/catalogue.h"
#include "catalogue/errors.h"
#include "catalogue/ids.h"
#include "library/asset_view.h"
#include "library/errors.h"
#include "library/playback_sessions.h"
#include "library/service.h"
#include "mediafile/capability.h"

namespace zelvane::library {

namespace {

// Works by exclusion: a book with any other capability, even an empty one, passes. Whether its
// format can be opened is decided later, in StartBookReading.
bool readableBook(const catalogue::MediaFacts& f) {
  return f.MediaType == mediafile::TypeBook && f.MediaCapability != mediafile::StatusCorrupt &&
         f.MediaCapability != mediafile::StatusUnsupported && f.MediaCapability != mediafile::StatusDRMProtected;
}

// The error of a book the library knows it cannot read: its capability
// note, localised when the note's identity says the same.
base::Error unreadableBookError(const catalogue::MediaFacts& f) {
  if (f.MediaType != mediafile::TypeBook || f.CapabilityNote.empty()) return ErrBookFormatUnsupported;
  base::Error err = base::NewError(f.CapabilityNote);
  // An identity whose text differs from the note would localise a different message, so the plain
  // note is returned instead.
  if (f.CapabilityNoteIdentity && f.CapabilityNoteIdentity->Text == f.CapabilityNote)
    return localisation::Identify(err, f.CapabilityNoteIdentity->Key, f.CapabilityNoteIdentity->Parameters);
  return err;
}

// Compares exactly, case included, so callers lower their text first. An empty text matches only
// if the set lists "".
bool oneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  for (std::string_view s : set)
    if (v == s) return true;
  return false;
}

}  // namespace

// The chapters key is always written: null when the session has no list, as for a PDF, and [] for
// a list without entries.
void to_json(nlohmann::ordered_json& j, const BookSession& s) {
  j = nlohmann::ordered_json::object();
  j["token"] = s.Token;
  if (!s.URL.empty()) j["url"] = s.URL;
  j["mimeType"] = s.MIMEType;
  j["format"] = s.Format;
  if (!s.Title.empty()) j["title"] = s.Title;
  if (!s.Author.empty()) j["author"] = s.Author;
  if (s.Chapters) {
    j["chapters"] = nlohmann::ordered_json::array();
    for (const auto& c : *s.Chapters) j["chapters"].push_back(c);
  } else {
    j["chapters"] = nullptr;
  }
}

void to_json(nlohmann::ordered_json& j, const ReadingState& s) {
  j = nlohmann::ordered_json::object();
  if (!s.Location.empty()) j["location"] = s.Location;
  if (s.Page != 0) j["page"] = s.Page;
  if (!s.Mode.empty()) j["mode"] = s.Mode;
  if (!s.Fit.empty()) j["fit"] = s.Fit;
  if (s.Zoom != 0) j["zoom"] = s.Zoom;
  if (s.LastViewedUnixMS != 0) j["lastViewedUnixMs"] = s.LastViewedUnixMS;
}

// Checks types only; ranges and allowed words are left to SaveReadingState. A null document gives
// the default state, a missing or null key keeps its default, and unknown keys are ignored.
base::Result<ReadingState> ReadingStateFromJSON(const nlohmann::json& j) {
  ReadingState s;
  if (j.is_null()) return s;
  if (!j.is_object()) return catalogue::ErrInvalidRecord;
  auto text = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto integer = [&](const char* key, std::int64_t& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    // The library's is_number_integer is also true for unsigned values, so those are excluded here
    // and get their own range test below.
    if (it->is_number_integer() && !it->is_number_unsigned()) {
      out = it->get<std::int64_t>();
      return true;
    }
    // 9223372036854775807 still fits and is accepted; one more is refused instead of wrapping to a
    // negative number. A float such as 3.0 matches neither branch and is refused too.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max()) {
      out = static_cast<std::int64_t>(it->get<std::uint64_t>());
      return true;
    }
    return false;
  };
  bool ok = text("location", s.Location) && integer("page", s.Page) && text("mode", s.Mode) &&
            text("fit", s.Fit) && integer("lastViewedUnixMs", s.LastViewedUnixMS);
  // Zoom takes whole and fractional numbers alike, so 2 is read as 2.0. When an earlier field has
  // failed, this is skipped and the test below reports it.
  if (auto it = j.find("zoom"); ok && it != j.end() && !it->is_null()) {
    if (!it->is_number()) return catalogue::ErrInvalidRecord;
    s.Zoom = it->get<double>();
  }
  if (!ok) return catalogue::ErrInvalidRecord;
  return s;
}

// Needs mu held and an open catalogue. Visibility is checked before either lookup. A protected
// asset is tried first; if GetAsset fails, the media index is asked and its error is the one
// returned.
base::Result<AssetView> Service::bookAssetViewLocked(const base::Context& ctx, std::string_view id) {
  if (auto visible = requireVisibleLocked(ctx, id); !visible.ok()) return visible.error();
  if (auto asset = catalogue->GetAsset(ctx, id); asset.ok()) return assetView(*asset);
  auto entry = catalogue->GetIndexedMedia(ctx, id);
  if (!entry.ok()) return entry.error();
  return indexedMediaView(*entry);
}

base::Result<BookSession> Service::StartBookReading(const base::Context& ctx, std::string_view idView) {
  const std::string id(idView);
  preemptThumbnailForPlayback();
  base::MutexLock held(mu);
  if (!catalogue) return ErrProfileLocked;
  auto view = bookAssetViewLocked(ctx, id);
  if (!view.ok()) return view.error();
  // Refers into view, which must stay alive and unmoved until the function returns.
  const catalogue::MediaFacts& facts = view->Facts;
  if (!readableBook(facts)) return unreadableBookError(facts);

  // Formats are compared without regard to case, so "pdf" and "PDF" both take this branch. The
  // session is kept by the playback side and not in bookSessions, which is why StopBookReading has
  // a second path.
  if (base::EqualFold(facts.MediaFormat, "PDF")) {
    // Both time-outs left at 0: the embedded defaults apply.
    playback::SessionOptions options;
    options.CanvasReadable = true;
    auto session = startPlaybackLocked(ctx, id, options);
    if (!session.ok()) return session.error();
    BookSession out;
    out.Token = session->Token;
    out.URL = session->URL;
    out.MIMEType = "application/pdf";
    out.Format = "PDF";
    out.Title = view->BookTitle;
    return out;
  }
  // Tested before a source is requested, so an unsupported format has nothing to close.
  if (!base::EqualFold(facts.MediaFormat, "EPUB") && !base::EqualFold(facts.MediaFormat, "CBZ"))
    return ErrBookFormatUnsupported;

  auto source = compatibilitySourceLocked(ctx, id);
  if (!source.ok()) return source.error();
  // The book reader gets only a raw pointer to the source, so the session below keeps
  // source->reader alongside it.
  auto reader = bookfile::Open(source->reader.get(), source->size, facts.MediaFormat);
  if (!reader.ok()) {
    // No session owns the source yet, so it is closed here. The result of Close is dropped in
    // favour of the error from opening.
    if (source->closer) (void)source->closer->Close();
    return base::Errorf("library: open book: %w", reader.error());
  }
  bookfile::Metadata meta = (*reader)->Metadata();
  // The cover has no place in the answer, so its bytes are wiped as soon as the metadata is
  // fetched.
  base::Wipe(meta.Cover);
  std::string token = catalogue::NewID();
  // The entry is made only once the book is open, so a failed start leaves no half-filled session
  // behind. The key is copied from token before token is moved into the answer.
  bookReadingSession& session = playbackSessions->bookSessions[token];
  session.assetID = id;
  session.source = source->reader;
  session.reader = std::move(*reader);
  session.closer = source->closer;

  BookSession out;
  out.Token = std::move(token);
  out.MIMEType = facts.MIMEType;
  out.Format = meta.Format;
  out.Title = meta.Title;
  out.Author = meta.Author;
  out.Chapters = std::move(meta.Chapters);
  return out;
}

// Reads under mu, so StopBookReading cannot close the session in the middle of a chapter.
base::Result<bookfile::Content> Service::ReadBookChapter(std::string_view token, std::int64_t index) {
  base::MutexLock held(mu);
  if (!catalogue) return ErrProfileLocked;
  auto it = playbackSessions->bookSessions.find(std::string(token));
  if (it == playbackSessions->bookSessions.end() || !it->second.reader) return catalogue::ErrNotFound;
  // An index beyond int is outside every chapter list.
  int i = index < 0 || index > std::numeric_limits<int>::max() ? -1 : static_cast<int>(index);
  return it->second.reader->ReadChapter(i);
}

void Service::StopBookReading(std::string_view tokenView) {
  const std::string token(tokenView);
  base::MutexLock held(mu);
  auto it = playbackSessions->bookSessions.find(token);
  // A token not found here may be that of a PDF, whose session was started by startPlaybackLocked,
  // so it is handed to the playback side.
  if (it == playbackSessions->bookSessions.end()) {
    stopPlaybackLocked(token);
    return;
  }
  if (it->second.closer) (void)it->second.closer->Close();
  playbackSessions->bookSessions.erase(it);
}

// Closes the sessions of the given asset ids, not tokens. One asset can have several, since each
// start makes a new token, so the whole map is walked.
void Service::closeBookSessionsLocked(const std::set<std::string>& ids) {
  auto& books = playbackSessions->bookSessions;
  for (auto it = books.begin(); it != books.end();) {
    if (!ids.contains(it->second.assetID)) {
      ++it;
      continue;
    }
    if (it->second.closer) (void)it->second.closer->Close();
    // erase returns the next entry, so the iterator is advanced by hand only for sessions that are
    // kept.
    it = books.erase(it);
  }
}

base::Result<ReadingState> Service::GetReadingState(const base::Context& ctx, std::string_view id) {
  base::MutexLock held(mu);
  if (!catalogue) return ErrProfileLocked;
  auto record = resolvedMediaUserLocked(ctx, id);
  if (!record.ok()) return record.error();
  const catalogue::MediaUserPrivate& p = record->Private;
  // The braces are positional and must follow the field order of ReadingState.
  return ReadingState{p.ReaderLocation, p.ReaderPage, p.ReaderMode, p.ReaderFit, p.ReaderZoom, p.LastViewedUnixMS};
}

// Cleans the texts first and tests them afterwards, so a mode of " Page " is stored as "page".
// Everything is tested before the record is fetched, so a refused state changes nothing. The
// caller gets back the cleaned state with its new time.
base::Result<ReadingState> Service::SaveReadingState(const base::Context& ctx, std::string_view id,
                                                     ReadingState state) {
  base::MutexLock held(mu);
  if (!catalogue) return ErrProfileLocked;
  state.Location = std::string(base::TrimSpace(state.Location));
  state.Mode = base::SimpleLower(base::TrimSpace(state.Mode));
  state.Fit = base::SimpleLower(base::TrimSpace(state.Fit));
  // Written so that a NaN zoom fails the range test.
  const bool zoomInRange = state.Zoom >= 0 && state.Zoom <= 8;
  if (state.Location.size() > catalogue::kMaxReaderLocationBytes || state.Page < 0 || !zoomInRange ||
      !oneOf(state.Mode, {"", "page", "scroll"}) || !oneOf(state.Fit, {"", "width", "page", "actual", "custom"}))
    return catalogue::ErrInvalidRecord;
  auto record = resolvedMediaUserLocked(ctx, id);
  if (!record.ok()) return record.error();
  // Only the reader fields and the view time are replaced; the rest of the record goes back as it
  // was read, with mu held throughout.
  catalogue::MediaUserPrivate& p = record->Private;
  // Overwrites any time the caller sent, so the stored time comes from the service's clock.
  state.LastViewedUnixMS = clock->NowUnixMilli();
  p.ReaderLocation = state.Location;
  p.ReaderPage = state.Page;
  p.ReaderMode = state.Mode;
  p.ReaderFit = state.Fit;
  p.ReaderZoom = state.Zoom;
  p.LastViewedUnixMS = state.LastViewedUnixMS;
  ZV_TRY(putMediaUserLocked(ctx, std::move(*record)));
  return state;
}

}  // namespace zelvane::library
