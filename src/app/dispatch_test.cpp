// The operation table and the dispatch: the table against an independent
// transcription of the argument shapes, argument decoding, the task-id rule,
// result shapes and the gates over every name.
#include <algorithm>
#include <gmock/gmock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <map>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/dispatch.h"
#include "app/operation_table.h"
#include "app/testing/fake_window_host.h"
#include "catalogue/catalogue.h"
#include "catalogue/media_index.h"
#include "library/task_view.h"
#include "library/compatible_stream.h"
#include "library/family_views.h"
#include "library/playback.h"
#include "library/subtitle_tracks.h"
#include "library/thumbnails.h"
#include "servermode/logical_folders.h"
#include "library/test_support.h"

namespace zelvane::app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Checks the operation table and the dispatch from the outside, by sending request text to an App
// and reading the reply as JSON. The table tests compare parameter lists, result shapes and name
// lookup with lists written out here, and the decoder is tested directly without an App. One
// fixture holds an App that was never started and shows request faults and gates; a second starts
// an App on a temporary folder and runs operations against a real library service. Both share a
// fake window host that records events and dialogs, so tests clear its events before a run whose
// events they read. Several tests hold the App's single operation slot themselves to show what is
// refused meanwhile.
std::string joinedParams(const OperationInfo& op) {
  std::string out;
  for (std::size_t i = 0; i < op.params.count; ++i) {
    if (i) out += ',';
    out += ParamTypeName(op.params.kinds[i]);
  }
  return out;
}

// One comma-joined parameter list and the operations that take it. The text has to match
// joinedParams exactly, without spaces, and an operation without parameters belongs to the empty
// string.
struct ShapeGroup {
  std::string params;
  std::vector<std::string> names;
};

// Written out by hand and not derived from the table, so a wrong parameter kind in the table shows
// up as a difference. Passwords appear here as plain "string", because the secret kind prints
// under that name; which positions are secret is checked separately in ResultShapesAndSecrets. A
// new operation needs an entry here and a higher count in the test below.
const std::vector<ShapeGroup> kTranscribedShapes = {
{"", {"AcceptEULA", "AcceptOfflineVaultConfirmation", "AcceptOfflineVaultResponse", "BossKey", "CancelCurrentOperation", "CancelThumbnailRegeneration", "CancelVaultOffer", "ChooseExternalPlayer", "ChooseMediaFolder", "ChooseMovedProtectedMediaLocation", "ChooseRecoveryDestination", "ChooseRecoveryFile", "ChooseThumbnailProvider", "ChooseWorkspaceFolder", "ClearDeveloperDiagnostics", "ClearMediaLibrary", "ClearPlaybackHistory", "ClearThumbnailCache", "ConvertVaultToMain", "DeclineEULA", "DisableFamilyLibrary", "DisconnectNetworkServer", "DiscoverMovedProtectedMediaOnAvailableDrives", "DiscoverRemovedProtectedMedia", "DismissUpdateReminder", "ExportDeveloperDiagnostics", "GetAuthenticationState", "GetAutomaticLockSettings", "GetBackgroundServiceStatus", "GetConnectedDeviceContentSettings", "GetCustomPlaybackSettings", "GetDeveloperDiagnosticsStatus", "GetEULAState", "GetFamilyLibrarySettings", "GetRemoteConnectionStatus", "GetRuntimeIdentity", "GetSecurePlaybackProviderStatus", "GetServerModeStatus", "GetServerOperationalStatus", "GetState", "GetThumbnailCacheStatus", "GetThumbnailStatus", "GetUpdateReminder", "GetVaultJoinStatus", "GetVaultOfferStatus", "ImportOfflineVaultCompletion", "InstallBackgroundService", "ListExternalWorkspaces", "ListFamilyFolderBranches", "ListLibraryFolders", "ListLogicalFolders", "ListMediaExclusions", "ListMonitoredFolders", "ListOperationTasks", "ListPendingMedia", "ListPlaylists", "ListProtectedMediaDiscoveryLocations", "ListSmartCollections", "ListTags", "ListVaultDevices", "ListVaultKeys", "Lock", "OpenDeveloperDiagnosticsFolder", "PauseCurrentOperation", "RebuildThumbnailCache", "RecordUserActivity", "RefreshLibrary", "RefreshThumbnailCapability", "RefreshVaultKeyDependencies", "RemoveBackgroundService", "ResetSecurePlaybackProviderConsent", "RetryStartup", "StopServerMode", "SynchroniseThumbnailFallback", "UpdateBackgroundService"}},
{"string", {"AddMonitoredFolder", "ApproveRemotePairing", "AuthenticateJoinVault", "BeginJoinVault", "CancelPausedOperation", "CancelRestoreTask", "CreateOfflineVaultOffer", "CreatePlaylist", "CreateTag", "DeletePlaylist", "DeleteSmartCollection", "DeleteTag", "DiscoverMovedProtectedMediaInLocation", "DismissPendingMedia", "ExportOfflineVaultPackage", "ForgetNetworkServer", "GetCompatiblePlaybackStatus", "GetNetworkMedia", "GetReadingState", "GetThumbnailAssetStatus", "HeartbeatNetworkPlayback", "HideAsset", "ImportFolder", "JoinOfflineVaultOffer", "LeaveExternalWorkspaceUnprotected", "ListAssets", "ListFolderTree", "ListMediaMarkers", "ListMediaSkipRanges", "ListSavedPlaybackSessions", "ListSubtitleTracks", "ProbeNetworkServer", "QueueRestoreFolder", "QueueThumbnailRegeneration", "RebindManagedFolder", "ReconnectNetworkServer", "RecordEmbeddedPlaybackFailure", "Recover", "RecoverExternalWorkspace", "RefreshLibraryFolder", "RejectRemotePairing", "RemoveMediaExclusion", "RemoveMonitoredFolder", "RemoveVaultDevice", "RenameServerMode", "ReprotectExternalWorkspace", "RestoreAsset", "RestoreFolder", "RestoreRemovedProtectedMedia", "ResumeOperation", "RevalidateMedia", "RevealExternalWorkspace", "ReviewExternalWorkspace", "RevokeRemoteDevice", "RevokeRemoteSession", "ScanFolder", "SetBackgroundServiceMode", "SetFamilyLibraryPassword", "StartBookReading", "StartNetworkPlayback", "StartPlayback", "StartThumbnailCapture", "StartThumbnailPlayback", "StartThumbnailPreviewPlayback", "StartVaultOffer", "StartVaultRekey", "StopBookReading", "StopCastSession", "StopNetworkPlayback", "StopPlayback", "StopSecureExternalPlayback", "Unlock"}},
{"string,string", {"AddPlaylistItem", "AdoptDiscoveredProtectedMedia", "ChangePassword", "CreateProfile", "DeleteMediaMarker", "DeleteMediaSkipRange", "DeleteSavedPlaybackSession", "LaunchExternalWorkspace", "LoadSavedPlaybackSession", "PlanFolder", "ProtectFolder", "ProtectPendingMedia", "ReconnectMovedProtectedMedia", "RemovePlaylistItem", "RenameLogicalFolder", "RenameTag", "UpdateTags"}},
{"int64", {"DiscoverNetworkServers", "DiscoverVaultLibraries", "GetNetworkFirewallStatus", "GetTrustedBrowserAccessStatus", "PreviewTrustedNetworkSwitch", "RemoveRetiredVaultKey", "RepairNetworkFirewall", "RetireOlderVaultKey", "SetAutomaticLockMinutes", "SetupTrustedBrowserAccess", "StartServerMode"}},
{"bool", {"ChooseThumbnailCacheLocation", "CompleteJoinVault", "ConfirmJoinVault", "ImportOfflineVaultPackage", "SetAllowRestrictedContentOnConnectedDevices", "SetAutomaticExternalPlaybackFallback", "SetAutomaticallyUseCustomPlayback", "SetDeveloperDiagnosticsEnabled", "UseDefaultThumbnailCache"}},
{"string,bool", {"BeginPlaybackHistory", "ConfirmOfflineVaultHost", "ConfirmVaultOffer", "SetAssetFamilyVisible", "SetProtectedFolderHidden", "SetStorageRootRestricted", "StartPreferredPlayback", "StartSecureExternalPlayback"}},
{"string[]", {"DiscoverMovedProtectedMediaOnSelectedDrives", "HardDeleteAssets", "ListDeveloperDiagnosticEvents", "RegenerateThumbnails", "RestoreAndRemoveAssets", "UnlistSecureAssets", "ValidateFolderSelection"}},
{"string[],string", {"PlanExternalWorkspace", "ProtectLibraryItems", "ProtectPendingMediaBatch", "ReleaseExternalWorkspace"}},
{"string,string,string", {"RecordServerSetupEvent", "RenameMediaMarker", "RenameSavedPlaybackSession", "StartSubtitlePlayback"}},
{"string[],string[],string", {"ApplyMediaTags", "PlanFolderSelection", "ProtectFolderSelection"}},
{"string,string[]", {"CommitThumbnailCandidates", "ReorderPlaylist"}},
    {"SearchRequest", {"SearchAssets"}},
    {"string,SearchRequest", {"CreateSmartCollection"}},
    {"string,string,SearchRequest", {"UpdateSmartCollection"}},
    {"string,PlaybackUpdate", {"CheckpointPlayback"}},
    {"string,uint64,uint64,bool", {"RecordPlayback"}},
    {"SavePlaybackSessionRequest", {"SavePlaybackSession"}},
    {"string,ReadingState", {"SaveReadingState"}},
    {"string,int64", {"ReadBookChapter"}},
    {"string,uint64,string", {"AddMediaMarker"}},
    {"string,uint64,uint64,string", {"AddMediaSkipRange"}},
    {"string,string,uint64,uint64,string,bool", {"UpdateMediaSkipRange"}},
    {"string,uint8", {"UpdateRating"}},
    {"string,string,uint64,bool", {"RecordEmbeddedPlaybackHeartbeat"}},
    {"string,bool,uint64", {"StartSecureExternalPlaybackAt"}},
    {"ProtectedMediaImportRequest[]", {"ImportDiscoveredProtectedMediaBatch"}},
    {"string[],bool", {"SetAssetsFamilyVisible"}},
    {"string,string,bool", {"SetFolderFamilyVisible"}},
    {"string,bool,bool", {"ConfirmOfflineJoiner"}},
    {"string,string,string,string,bool", {"ConnectNetworkServer"}},
    {"string,int64,int64", {"BrowseNetworkMedia"}},
    {"bool,bool,bool,string", {"UpdateCastingSettings"}},
    {"int64,int64", {"SetTrustedNetworkPrivate", "NotifyStartupInteractive"}},
    {"string,string,object", {"RecordFrontendDiagnostic"}},
};

// Walks the transcription and looks each name up in the table, then closes the other direction by
// count. Each listed name must exist and be distinct, and both totals must be 236, so an operation
// added to the table alone raises kOperationCount to 237 and fails here.
TEST(OperationTable, MatchesTheTranscribedArgumentShapes) {
  std::set<std::string> seen;
  for (const auto& group : kTranscribedShapes) {
    for (const auto& name : group.names) {
      SCOPED_TRACE(name);
      EXPECT_TRUE(seen.insert(name).second) << "listed twice";
      auto op = FindOperation(name);
      // Has to be an ASSERT: the next line dereferences the optional, which is empty for a name
      // the table lacks.
      ASSERT_TRUE(op.has_value());
      EXPECT_EQ(joinedParams(Info(*op)), group.params);
    }
  }
  EXPECT_EQ(seen.size(), 236u);
  EXPECT_EQ(kOperationCount, 236u);
  // Pins the range of name lengths in the table. The bounds are reached by real names: "Lock" has
  // 4 characters and "DiscoverMovedProtectedMediaOnAvailableDrives" has 44. A shorter or longer
  // new name fails until the bounds here are changed with it.
  for (const auto& op : kOperations) {
    EXPECT_GE(op.name.size(), 4u);
    EXPECT_LE(op.name.size(), 44u);
  }
}

// Ties an operation's shape to its value type and fixes how many operations have each of three
// shapes. Moving an operation from one shape to another changes these counts, so the numbers have
// to be edited together with the table.
TEST(OperationTable, ResultShapesAndSecrets) {
  std::map<Shape, int> counts;
  for (const auto& op : kOperations) {
    counts[op.shape]++;
    bool hasValue = op.shape == Shape::ValueError || op.shape == Shape::Value;
    // Holds in both directions: an operation that answers a value must name a type, and one that
    // answers only an error or nothing must carry the text "null" as its value type.
    EXPECT_EQ(hasValue, op.valueType != "null") << op.name;
  }
  EXPECT_EQ(counts[Shape::Error], 44);
  EXPECT_EQ(counts[Shape::Value], 5);
  EXPECT_EQ(counts[Shape::Nothing], 2);
  for (auto name : {"GetAuthenticationState", "RetryStartup", "GetEULAState", "GetRuntimeIdentity",
                    "ValidateFolderSelection"}) {
    EXPECT_EQ(Info(*FindOperation(name)).shape, Shape::Value) << name;
  }
  // Every password reaches its operation in wiped memory.
  std::map<std::string, std::vector<std::size_t>> secrets = {
      {"Unlock", {0}}, {"CreateProfile", {0}}, {"ChangePassword", {0, 1}}, {"SetFamilyLibraryPassword", {0}},
      {"ConnectNetworkServer", {3}}, {"StartVaultOffer", {0}}, {"AuthenticateJoinVault", {0}}};
  // Positions count from zero. ChangePassword has two secrets, the old and new slots 0 and 1,
  // while CreateProfile has only slot 0 because its second argument is the recovery file path. For
  // ConnectNetworkServer, 3 is the fourth of five parameters. The shape test cannot notice a
  // password declared as an ordinary string, since both print the same; this loop does.
  for (const auto& [name, positions] : secrets) {
    for (auto p : positions) EXPECT_EQ(Info(*FindOperation(name)).params.kinds[p], ParamKind::Secret) << name;
  }
}

// A name matches only in full and in its exact case. The refused spellings cover lower and upper
// case, a space on either side, the empty name, a prefix and a name with one extra letter, so a
// lookup that trims, folds case or accepts prefixes fails.
TEST(OperationTable, LookupIsExact) {
  EXPECT_TRUE(FindOperation("UpdateRating").has_value());
  for (auto name : {"updaterating", "UpdateRating ", " UpdateRating", "UPDATERATING", "", "Upd", "UpdateRatingX"}) {
    EXPECT_FALSE(FindOperation(name).has_value()) << name;
  }
  // Two operations may take their argument from the request's task id. CancelPausedOperation also
  // has a single string parameter yet is outside the rule, so the rule goes by operation and not
  // by parameter list. TaskIDRule below shows the effect on whole requests.
  EXPECT_TRUE(TakesTaskID(Op::ResumeOperation));
  EXPECT_TRUE(TakesTaskID(Op::CancelRestoreTask));
  EXPECT_FALSE(TakesTaskID(Op::CancelPausedOperation));
}

// One row of the decoding table: the JSON text of a single argument, the parameter kind it is
// decoded for, and whether that must succeed.
struct DecodeCase {
  ParamKind kind;
  std::string json;
  bool ok;
};

// Integers are accepted by how the literal is written as well as by its size. 5.0 and 1e2 are
// whole numbers but are refused because they use a fraction or an exponent. The limits are tested
// on both sides: 255 fits a uint8 and 256 does not, and the int64 rows use the lowest value and
// one above the highest. A null is accepted for strings, integers and records, and also inside
// lists.
TEST(Dispatch, DecodesIntegersOnlyFromInRangeLiterals) {
  const std::vector<DecodeCase> cases = {
      {ParamKind::U8, "5", true},          {ParamKind::U8, "255", true},     {ParamKind::U8, "256", false},
      {ParamKind::U8, "-1", false},        {ParamKind::U8, "5.5", false},    {ParamKind::U8, "5.0", false},
      {ParamKind::I64, "1e2", false},      {ParamKind::I64, "-9223372036854775808", true},
      {ParamKind::I64, "9223372036854775808", false},                        {ParamKind::U64, "18446744073709551615", true},
      {ParamKind::U64, "-1", false},       {ParamKind::I64, "\"5\"", false}, {ParamKind::I64, "null", true},
      {ParamKind::Bool, "true", true},     {ParamKind::Bool, "1", false},    {ParamKind::Str, "null", true},
      {ParamKind::Str, "7", false},        {ParamKind::StrList, "[\"a\",null]", true},
      {ParamKind::StrList, "[\"a\",1]", false}, {ParamKind::StrList, "\"a\"", false},
      {ParamKind::Obj, "{\"a\":[1,{}]}", true}, {ParamKind::Obj, "[]", false},
      {ParamKind::SearchRequest, "null", true}, {ParamKind::ImportRequests, "[{},null]", true},
      {ParamKind::ImportRequests, "[[]]", false},
  };
  for (const auto& c : cases) {
    // A fresh Arg for each row, so nothing decoded by an earlier case can carry over into the next
    // one.
    Arg arg;
    // The position passed in is zero-based while the message counts from one, so position 1 must
    // be reported as "argument 2" followed by the kind's printed name.
    auto st = DecodeArgument(1, c.kind, c.json, arg);
    EXPECT_EQ(st.ok(), c.ok) << ParamTypeName(c.kind) << " " << c.json;
    if (!st.ok()) {
      EXPECT_THAT(st.error().Text(), HasSubstr("argument 2 (" + std::string(ParamTypeName(c.kind)) + ")"));
    }
  }
  // 18446744073709551615 is 2^64 - 1. It does not fit a signed 64-bit integer, and a double would
  // round it up to 2^64, so an exact match shows that the number went through neither on its way.
  Arg big;
  ASSERT_TRUE(DecodeArgument(0, ParamKind::U64, "18446744073709551615", big).ok());
  EXPECT_EQ(big.u64, 18446744073709551615ull);
  // A null element decodes to an empty string and keeps its place: ["a",null] gives two entries,
  // not one.
  Arg list;
  ASSERT_TRUE(DecodeArgument(0, ParamKind::StrList, "[\"a\",null]", list).ok());
  EXPECT_EQ(list.list, (std::vector<std::string>{"a", ""}));
}

// A recording host and an App that was never started.
class DispatchTest : public ::testing::Test {
protected:
  // Copies the request first, because invokeLocalisedAction takes the text by reference and leaves
  // it empty. Without the copy, neither a literal nor a string the test needs later could be
  // passed in.
  std::string call(const std::string& request) {
    std::string text = request;
    return app->invokeLocalisedAction(text);
  }
  // Parsing throws when the reply is not valid JSON, which fails the test. The result is not
  // const, so indexing a key the reply lacks yields null instead of undefined behaviour: a check
  // on ["error"]["text"] against a reply without an error compares null with the text and fails
  // cleanly.
  nlohmann::json callJSON(const std::string& request) { return nlohmann::json::parse(call(request)); }
  // Pastes the arguments in as raw JSON text and does not escape the method name. request("Lock",
  // "[]") gives {"method":"Lock","args":[]}. Passing malformed argument text is therefore
  // possible, and callers with paths or ids build theirs with nlohmann::json and dump().
  static std::string request(std::string_view method, const std::string& args) {
    return R"({"method":")" + std::string(method) + R"(","args":)" + args + "}";
  }
  // Arguments of the right types for an operation (zero values).
  static std::string zeroArgs(const OperationInfo& op) {
    // Builds a list with the right count and types, so that a request gets past the count check
    // and the decoder and the gate's answer becomes visible. For "string,uint64,uint64,bool" the
    // result is ["",0,0,false]. A parameter kind without a case of its own gets an empty object,
    // which suits the record kinds; a new scalar kind needs its own case.
    nlohmann::json a = nlohmann::json::array();
    for (std::size_t i = 0; i < op.params.count; ++i) {
      switch (op.params.kinds[i]) {
        case ParamKind::Str:
        case ParamKind::Secret: a.push_back(""); break;
        case ParamKind::Bool: a.push_back(false); break;
        case ParamKind::I64:
        case ParamKind::U64:
        case ParamKind::U8: a.push_back(0); break;
        case ParamKind::StrList:
        case ParamKind::ImportRequests: a.push_back(nlohmann::json::array()); break;
        default: a.push_back(nlohmann::json::object()); break;
      }
    }
    return a.dump();
  }

  // Declared before the App that is built on it. Members are constructed in order and destroyed in
  // reverse, so the host exists before the App receives it and outlives it.
  testing::FakeWindowHost host;
  std::unique_ptr<App> app = std::make_unique<App>(host);
};

// Covers faults found before an operation runs: an unknown name, a wrong argument count,
// unreadable request text and an argument of the wrong type. The messages may name the position
// and the types involved but must not repeat what was sent, since the arguments can be passwords.
TEST_F(DispatchTest, RequestFaults) {
  EXPECT_EQ(call(request("NoSuchOperation", "[]")), R"({"value":null,"error":{"text":"localised action: unknown operation"}})");
  EXPECT_EQ(callJSON(request("GetRuntimeIdentity ", "[]"))["error"]["text"], "localised action: unknown operation");
  EXPECT_EQ(callJSON(request("getruntimeidentity", "[]"))["error"]["text"], "localised action: unknown operation");
  EXPECT_EQ(callJSON(request("GetRuntimeIdentity", "[1]"))["error"]["text"], "localised action: incorrect argument count");
  EXPECT_EQ(callJSON(request("UpdateRating", "[\"id\"]"))["error"]["text"], "localised action: incorrect argument count");
  // The text breaks off inside the argument list, after the password has already been read. The
  // reply must call the request invalid without quoting any of it, so the whole reply is searched
  // for the password and not just the message.
  auto bad = callJSON(R"({"method": "Unlock", "args": ["hunter2")");
  EXPECT_THAT(bad["error"]["text"].get<std::string>(), HasSubstr("localised action: invalid request"));
  EXPECT_THAT(bad.dump(), Not(HasSubstr("hunter2")));
  EXPECT_THAT(callJSON(R"({"method": 7})")["error"]["text"].get<std::string>(), HasSubstr("invalid request"));
  EXPECT_THAT(callJSON(R"([1])")["error"]["text"].get<std::string>(), HasSubstr("invalid request"));
  // Keys that are not the request's own are ignored, whatever their value.
  EXPECT_FALSE(callJSON(R"({"x":{"y":[1,2]},"method":"GetRuntimeIdentity","callId":3})").contains("error"));
  // A decoding error names the position and the types, never the value.
  auto wrong = callJSON(request("CreateProfile", R"(["hunter2", 17])"));
  EXPECT_EQ(wrong["error"]["text"], "localised action: argument 2 (string): cannot decode number");
  auto rating = callJSON(request("UpdateRating", R"(["id", 5.5])"));
  EXPECT_THAT(rating["error"]["text"].get<std::string>(), HasSubstr("argument 2 (uint8)"));
  // Dispatch faults like this one carry only text. A "key" appears on errors such as the "still
  // starting" gate error checked further down.
  EXPECT_FALSE(rating["error"].contains("key"));
}

// Calls the App directly, because the call helper would hand over a copy and the caller's own
// string would stay as it was.
TEST_F(DispatchTest, RequestTextIsWiped) {
  std::string text = request("Unlock", R"(["hunter2"])");
  app->invokeLocalisedAction(text);
  EXPECT_TRUE(text.empty());
}

// Four requests that separate the cases of the rule. The "still starting" gate error is the good
// outcome here: the argument count is checked before the gate, so reaching the gate proves that
// the one expected argument was supplied.
TEST_F(DispatchTest, TaskIDRule) {
  // Not started: the gate answers once the argument was taken from the task id.
  auto fromTaskID = callJSON(R"({"method":"ResumeOperation","taskId":"t1"})");
  EXPECT_EQ(fromTaskID["error"]["key"], "errors.other.zelvane_is_still_starting");
  // With "args" null and no task id at all, the operation still receives its one argument, so the
  // gate answers here too.
  auto nullArgs = callJSON(R"({"method":"CancelRestoreTask","args":null})");
  EXPECT_EQ(nullArgs["error"]["key"], "errors.other.zelvane_is_still_starting");
  // An explicit empty list is taken at its word. It is not replaced by the task id, so zero
  // arguments meet one parameter and the count check fails.
  auto emptyList = callJSON(R"({"method":"ResumeOperation","args":[],"taskId":"t1"})");
  EXPECT_EQ(emptyList["error"]["text"], "localised action: incorrect argument count");
  auto other = callJSON(R"({"method":"CancelPausedOperation","taskId":"t1"})");
  EXPECT_EQ(other["error"]["text"], "localised action: incorrect argument count");
}

// These operations answer even though the App was never started. A reply without a value still
// carries "value":null and has no "error" key. The version string is pinned here in two places, in
// the identity and in the authentication state, and both have to change together.
TEST_F(DispatchTest, ShapesWithoutAGate) {
  EXPECT_EQ(call(request("CancelCurrentOperation", "[]")), R"({"value":null})");
  auto identity = callJSON(request("GetRuntimeIdentity", "[]"));
  EXPECT_EQ(identity["value"]["version"], "0.38.1-quarn42a");
  EXPECT_EQ(identity["value"]["runtimeMode"], "desktop-gui");
  // Before start-up the authentication state already reports a locked phase and an existing
  // profile. Comparing parsed JSON makes the order of the keys irrelevant, unlike the raw text
  // comparison at the top of this test.
  auto auth = callJSON(request("GetAuthenticationState", "[]"));
  EXPECT_EQ(auth, nlohmann::json::parse(
                      R"({"value":{"phase":"locked","hasProfile":true,"version":"0.38.1-quarn42a","milestone":"QUARN 42A"}})"));
}

// Every gated name before start-up answers "still starting" with its key,
// and an unbound one never succeeds.
TEST_F(DispatchTest, GateOverEveryNameBeforeStartup) {
  for (const auto& op : kOperations) {
    SCOPED_TRACE(std::string(op.name));
    auto out = callJSON(request(op.name, zeroArgs(op)));
    bool bound = BoundHandler(*FindOperation(op.name)) != nullptr;
    if (op.gate == Gate::None) {
      if (!bound) {
        EXPECT_EQ(out["error"]["key"], "errors.other.feature_is_not_available_in_this_build");
      }
      continue;
    }
    // The service gate has an answer of its own before start-up: the library's text for a locked
    // profile instead of "still starting".
    if (op.gate == Gate::Service) {
      EXPECT_EQ(out["error"]["text"], "library: profile is locked");
      continue;
    }
    if (op.name == "SearchAssets") continue;  // its request is checked first
    EXPECT_EQ(out["error"]["key"], "errors.other.zelvane_is_still_starting");
    EXPECT_EQ(out["error"]["text"], "Zelvane is still starting");
    // A refused call still has to fit the operation's shape. Operations without a value answer
    // null, and so do those whose value type ends in "[]", because the zero value of a list is
    // null and not an empty array.
    if (op.shape == Shape::Error || op.shape == Shape::Nothing) {
      EXPECT_TRUE(out["value"].is_null());
    }
    if (op.valueType.ends_with("[]")) {
      EXPECT_TRUE(out["value"].is_null());
    }
  }
}

class StartedDispatchTest : public DispatchTest {
protected:
  // Replaces the App that was never started with one on the given data folder and starts it before
  // returning. The tweak runs last, after the options are filled in, so a test can override any of
  // them; RestoreQueueRunsInOrderAndCancels uses it to inject its own folder restore.
  void start(const std::string& dataDir, const std::function<void(AppOptions&)>& tweak = {}) {
    AppOptions o;
    o.dataDir = dataDir;
    o.service = library::testServiceOptions();
    o.watchSession = false;
    o.warmUpHostService = false;
    if (tweak) tweak(o);
    app = std::make_unique<App>(host, std::move(o));
    app->startup(base::Context());
  }
  // Shuts the App down here because dir belongs to this derived class and is destroyed before the
  // App in the base class. Leaving the work to destructors would take the folder away from an App
  // that is still running.
  void TearDown() override {
    if (app) app->shutdown(base::Context());
  }
  // A started, unlocked App and a folder holding one still picture made by
  // ffmpeg; false when ffmpeg is missing.
  bool startWithStill(const std::string& folder) {
    const std::string ffmpeg = library::findProgram("ffmpeg");
    if (ffmpeg.empty()) return false;
    start(dir.file("data"));
    auto created = callJSON(
        request("CreateProfile", nlohmann::json::array({library::kTestPassword, dir.file("r.zlvrecovery")}).dump()));
    EXPECT_FALSE(created.contains("error")) << created.dump();
    // Reaches into the service that start-up created, so it has to come after start. The service
    // built by a later start would not have this delay.
    library::ServiceTestAccess::setStableDelay(*app->service(), std::chrono::milliseconds(20));
    std::filesystem::create_directories(folder);
    EXPECT_EQ(library::runProgram(ffmpeg, {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                           "testsrc=size=32x32", "-frames:v", "1", folder + "/still.png"}),
              0);
    return true;
  }
  library::TempFolder dir;
};

// Start-up fails because a folder cannot be created beneath a regular file. From then on the gates
// must stop saying "still starting", since start-up has ended, and must still answer before the
// dispatch looks for a binding: an unbound operation reports the gate's error, not that its
// feature is unavailable.
TEST_F(StartedDispatchTest, GateAfterAFailedStartup) {
  // The data folder's parent is a regular file: the library cannot be built.
  std::ofstream(dir.file("file")) << "x";
  start(dir.file("file/data"));
  auto state = app->GetAuthenticationState();
  EXPECT_EQ(state.error, "Private library startup failed. Try again.");
  for (const auto& op : kOperations) {
    SCOPED_TRACE(std::string(op.name));
    if (op.gate != Gate::Startup && op.gate != Gate::Ready) continue;
    if (op.name == "SearchAssets") continue;
    auto out = callJSON(request(op.name, zeroArgs(op)));
    EXPECT_TRUE(out.contains("error"));
    EXPECT_NE(out["error"]["text"], "Zelvane is still starting");
    EXPECT_FALSE(out["error"].contains("key") && out["error"]["key"] == "errors.other.feature_is_not_available_in_this_build");
  }
  // The retry keeps failing while the cause stays.
  EXPECT_EQ(callJSON(request("RetryStartup", "[]"))["value"]["error"], "Private library startup failed. Try again.");
}

// The App starts on an empty data folder and no profile is created, so the session stays locked.
// Operations behind the ready gate report the locked profile whether or not they are bound. For
// the other gates an unbound operation now reports that it is unavailable, because the gate itself
// lets it through.
TEST_F(StartedDispatchTest, GateWhileSessionLocked) {
  start(dir.file("data"));
  for (const auto& op : kOperations) {
    SCOPED_TRACE(std::string(op.name));
    auto out = callJSON(request(op.name, zeroArgs(op)));
    bool bound = BoundHandler(*FindOperation(op.name)) != nullptr;
    if (op.gate == Gate::Ready) {
      if (op.name != "SearchAssets") {
        EXPECT_EQ(out["error"]["key"], "errors.manage_media.library_profile_is_locked");
      }
    } else if (!bound) {
      EXPECT_EQ(out["error"]["key"], "errors.other.feature_is_not_available_in_this_build");
    }
  }
  // Locking a session that is already locked succeeds and answers nothing.
  EXPECT_EQ(call(request("Lock", "[]")), R"({"value":null})");
  EXPECT_EQ(callJSON(request("GetState", "[]"))["value"]["unlocked"], false);
}

// Creating a profile also unlocks the session, which opens the ready gate for the calls that
// follow. Each of them checks an answer that can only come from the operation behind the gate.
TEST_F(StartedDispatchTest, BoundOperationsAfterUnlock) {
  start(dir.file("data"));
  auto created = callJSON(request("CreateProfile", nlohmann::json::array({library::kTestPassword, dir.file("r.zlvrecovery")}).dump()));
  ASSERT_FALSE(created.contains("error")) << created.dump();
  EXPECT_EQ(created["value"]["unlocked"], true);
  // Empty lists go out as null; records keep their own list rules.
  EXPECT_EQ(call(request("ListAssets", R"([""])")), R"({"value":null})");
  EXPECT_EQ(call(request("ListMonitoredFolders", "[]")), R"({"value":null})");
  // An empty list inside a record stays [], as "items" does here, while an empty list that is the
  // whole value goes out as null.
  auto search = callJSON(request("SearchAssets", R"([{"text":"x","limit":10}])"));
  EXPECT_EQ(search, nlohmann::json::parse(R"({"value":{"items":[],"total":0}})"));
  auto badSearch = callJSON(request("SearchAssets", R"([{"limit":"ten"}])"));
  EXPECT_TRUE(badSearch.contains("error"));
  EXPECT_EQ(call(request("RecordUserActivity", "[]")), R"({"value":null})");
  auto minutes = callJSON(request("SetAutomaticLockMinutes", "[12]"));
  EXPECT_EQ(minutes["value"]["minutes"], 12);
  EXPECT_EQ(app->IdleLockMinutes(), 12);
  // A refused setting must leave the old one in force, so the App is asked directly as well: it
  // still holds 12 minutes after 0 was refused.
  auto refused = callJSON(request("SetAutomaticLockMinutes", "[0]"));
  EXPECT_TRUE(refused.contains("error"));
  EXPECT_EQ(app->IdleLockMinutes(), 12);
  // Recovery is bound: an empty library has no removed media.
  EXPECT_EQ(call(request("DiscoverRemovedProtectedMedia", "[]")), R"({"value":null})");
  // The Network Server connection answers its status: nothing connected,
  // and the lists empty rather than null.
  auto remoteStatus = callJSON(request("GetRemoteConnectionStatus", "[]"));
  EXPECT_FALSE(remoteStatus.contains("error")) << remoteStatus.dump();
  EXPECT_EQ(remoteStatus["value"]["connected"], false);
  EXPECT_FALSE(remoteStatus["value"].contains("endpoint"));
  EXPECT_TRUE(remoteStatus["value"]["remembered"].is_array());
  EXPECT_TRUE(remoteStatus["value"]["known"].is_array());
  // This text comes from the remote client itself, which shows that the operation is bound and
  // that the call got past the gate.
  EXPECT_EQ(callJSON(request("HeartbeatNetworkPlayback", R"(["x"])"))["error"]["text"], "remote client: not connected");
  // The desktop's own server answers its status.
  auto serverStatus = callJSON(request("GetServerModeStatus", "[]"));
  EXPECT_FALSE(serverStatus.contains("error")) << serverStatus.dump();
  EXPECT_EQ(serverStatus["value"]["state"], "Off");
  EXPECT_TRUE(serverStatus["value"]["providers"].is_null());
  EXPECT_EQ(callJSON(request("NotifyStartupInteractive", "[-1, 5]"))["error"]["text"], "startup timing is invalid");
  // Record arguments are read field by field: a field of another type is
  // refused before the library is asked, naming the field and not its value.
  for (auto [op, args, field] :
       {std::tuple{"CheckpointPlayback", R"(["a", {"sessionId": "s", "positionMs": "secret-ish"}])", "positionMs"},
        {"CheckpointPlayback", R"(["a", {"completed": 1}])", "completed"},
        {"CheckpointPlayback", R"(["a", {"revision": -1}])", "revision"},
        {"SavePlaybackSession", R"([{"assetId": 7}])", "assetId"}}) {
    auto bad = callJSON(request(op, args));
    const std::string text = bad["error"]["text"];
    EXPECT_NE(text.find(fmt::format("field \"{}\" has the wrong type", field)), std::string::npos) << op << " " << text;
    EXPECT_EQ(text.find("secret-ish"), std::string::npos);
  }
  // The same operation with well-typed fields passes the decoder, and the refusal is now about the
  // item that does not exist.
  auto unknown = callJSON(request("CheckpointPlayback", R"(["no-such-item", {"sessionId": "s", "positionMs": 5}])"));
  EXPECT_TRUE(unknown.contains("error")) << unknown.dump();
}

// A folder import through the dispatch: progress events while it runs, the
// reply after the last one; the slot keeps a second long operation out (a
// playback start that prepares under it too, refused at once), and an
// import (no task) cannot be paused.
TEST_F(StartedDispatchTest, ImportFolderThroughTheDispatch) {
  const std::string folder = dir.file("incoming");
  if (!startWithStill(folder)) GTEST_SKIP() << "ffmpeg is not installed; the import needs it to make media";
  if (HasFailure()) return;

  {
    // Takes the slot in the test itself, so the refusals do not depend on catching a real import
    // while it runs. The slot must be finished before the import below, which would otherwise be
    // refused as well.
    auto held = app->beginOperation();
    ASSERT_TRUE(held.ok());
    auto busy = callJSON(request("ImportFolder", nlohmann::json::array({folder}).dump()));
    EXPECT_EQ(busy["error"]["key"], "errors.other.another_media_operation_is_already_running");
    auto pause = callJSON(request("PauseCurrentOperation", "[]"));
    EXPECT_EQ(pause["error"]["text"], "there is no pausable protection operation running");
    // The playback starts that prepare under the slot start nothing.
    for (auto [op, args] : {std::pair{"StartPreferredPlayback", R"(["a", false])"},
                            {"StartSecureExternalPlaybackAt", R"(["a", true, 5000])"},
                            {"StartSecureExternalPlayback", R"(["a", true])"}}) {
      auto start = callJSON(request(op, args));
      EXPECT_EQ(start["error"]["key"], "errors.other.another_media_operation_is_already_running") << op;
      // The error comes with the zero record beside it, so the token is present and empty and not
      // missing.
      EXPECT_EQ(start["value"]["token"], "") << op;
    }
    held->finish();
  }
  // Drops earlier events so that the progress read below belongs to this import alone. The call
  // returns when the import has ended, so the last event already counts the one picture.
  host.clearEvents();
  auto imported = callJSON(request("ImportFolder", nlohmann::json::array({folder}).dump()));
  ASSERT_FALSE(imported.contains("error")) << imported.dump();
  EXPECT_EQ(imported["value"]["imported"].size(), 1u);
  auto progress = host.payloads("import-progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(nlohmann::json::parse(progress.back())["filesCompleted"], 1);
  EXPECT_FALSE(app->operationActive());

  auto folders = callJSON(request("ListLibraryFolders", "[]"));
  ASSERT_EQ(folders["value"].size(), 1u);
  EXPECT_EQ(folders["value"][0]["path"], folder);
  auto refreshed = callJSON(request("RefreshLibraryFolder", nlohmann::json::array({folders["value"][0]["id"]}).dump()));
  EXPECT_FALSE(refreshed.contains("error")) << refreshed.dump();
  EXPECT_EQ(call(request("ListOperationTasks", "[]")), R"({"value":null})");
  // A folder inside the new root is covered by it; the mode word is
  // trimmed and lower-cased on its way to the planner.
  std::filesystem::create_directories(folder + "/sub");
  // The nesting is deliberate: the outer array is the argument list and the inner one is the
  // operation's single string[] parameter.
  auto verdict = callJSON(request("ValidateFolderSelection", nlohmann::json::array({nlohmann::json::array({folder + "/sub"})}).dump()));
  EXPECT_EQ(verdict["value"]["covered"], nlohmann::json::parse(R"([{"path":")" + folder + R"(/sub","root":")" + folder + R"("}])"));
  auto plan = callJSON(request("PlanFolder", nlohmann::json::array({folder, " Secure "}).dump()));
  EXPECT_EQ(plan["value"]["requestedMode"], "secure") << plan.dump();
  auto removed = callJSON(request("RemoveMonitoredFolder", nlohmann::json::array({folders["value"][0]["id"]}).dump()));
  EXPECT_FALSE(removed.contains("error")) << removed.dump();
}

// The organisation and lifecycle operations reach the library with their
// arguments as the page sends them.
TEST_F(StartedDispatchTest, OrganisationAndLifecycleThroughTheDispatch) {
  const std::string folder = dir.file("incoming");
  if (!startWithStill(folder)) GTEST_SKIP() << "ffmpeg is not installed; the import needs it to make media";
  if (HasFailure()) return;
  auto imported = callJSON(request("ImportFolder", nlohmann::json::array({folder}).dump()));
  ASSERT_EQ(imported["value"]["imported"].size(), 1u) << imported.dump();
  const std::string id = imported["value"]["imported"][0]["id"];
  // Reads the tags back through the listing, which holds one item here, and sorts them so that the
  // checks do not depend on their order. A null tag list simply yields no names.
  auto tagsOfItem = [&] {
    auto listed = callJSON(request("ListAssets", R"([""])"));
    std::vector<std::string> names;
    for (const auto& n : listed["value"][0]["tags"]) names.push_back(n);
    std::sort(names.begin(), names.end());
    return names;
  };

  const std::string longName(81, 'x');
  struct TagCase {
    std::string text;
    std::vector<std::string> want;
  };
  // Each call replaces the item's tags as a whole. "a, b,,a" is split at commas, trimmed, and
  // loses its empty and repeated entries, leaving a and b. A name of 81 characters is dropped
  // without an error while the "c" next to it is kept. An empty text clears the tags.
  for (const auto& c : std::vector<TagCase>{{"a, b,,a", {"a", "b"}}, {longName + ",c", {"c"}}, {"", {}}}) {
    auto r = callJSON(request("UpdateTags", nlohmann::json::array({id, c.text}).dump()));
    EXPECT_FALSE(r.contains("error")) << c.text << ": " << r.dump();
    EXPECT_EQ(tagsOfItem(), c.want) << c.text;
  }
  EXPECT_FALSE(callJSON(request("UpdateRating", nlohmann::json::array({id, 4}).dump())).contains("error"));
  EXPECT_EQ(callJSON(request("ListAssets", R"([""])"))["value"][0]["rating"], 4);
  // 6 fits a uint8 and passes the decoder, so this refusal comes from the rating's own range check
  // behind it.
  EXPECT_TRUE(callJSON(request("UpdateRating", nlohmann::json::array({id, 6}).dump())).contains("error"));

  auto saved = callJSON(request("CreateSmartCollection", R"(["Stills",{"version":1,"text":"still","mediaType":"image"}])"));
  ASSERT_FALSE(saved.contains("error")) << saved.dump();
  EXPECT_EQ(saved["value"]["query"]["mediaType"], "image");
  // Sends back the query exactly as the reply delivered it, so the stored form must be acceptable
  // as input again. The count of one afterwards shows that the update changed the collection and
  // did not add a second.
  auto renamed = callJSON(request("UpdateSmartCollection", nlohmann::json::array({saved["value"]["id"], "Pictures", saved["value"]["query"]}).dump()));
  EXPECT_EQ(renamed["value"]["name"], "Pictures") << renamed.dump();
  EXPECT_EQ(callJSON(request("ListSmartCollections", "[]"))["value"].size(), 1u);

  // A restore while another operation holds the slot makes no call.
  {
    auto held = app->beginOperation();
    ASSERT_TRUE(held.ok());
    host.clearEvents();
    auto busy = callJSON(request("RestoreAsset", nlohmann::json::array({id}).dump()));
    EXPECT_EQ(busy["error"]["key"], "errors.other.another_media_operation_is_already_running");
    EXPECT_TRUE(host.payloads("restore-progress").empty());
    held->finish();
  }

  // Hiding takes the item out of the listing and leaves an exclusion behind. Removing that
  // exclusion uses the exclusion's own id, not the item's.
  auto hidden = callJSON(request("HideAsset", nlohmann::json::array({id}).dump()));
  ASSERT_FALSE(hidden.contains("error")) << hidden.dump();
  EXPECT_EQ(call(request("ListAssets", R"([""])")), R"({"value":null})");
  auto exclusions = callJSON(request("ListMediaExclusions", "[]"));
  ASSERT_EQ(exclusions["value"].size(), 1u) << exclusions.dump();
  auto readmitted = callJSON(request("RemoveMediaExclusion", nlohmann::json::array({exclusions["value"][0]["id"]}).dump()));
  EXPECT_FALSE(readmitted.contains("error")) << readmitted.dump();
  EXPECT_EQ(call(request("ListMediaExclusions", "[]")), R"({"value":null})");

  // The argument is present but is an empty list. It passes the count check and the decoder, and
  // the operation refuses it with a zero record beside the error.
  auto refused = callJSON(request("HardDeleteAssets", R"([[]])"));
  EXPECT_TRUE(refused.contains("error"));
  EXPECT_EQ(refused["value"]["requested"], 0);
}

// The playback, subtitle, thumbnail, multi-select and logical-folder
// operations: each answer is the library's own, value and error as one
// direct call gives them; the dialogs, the lifecycle gate and the Family
// refusals come back unchanged.
TEST_F(StartedDispatchTest, PlaybackThumbnailAndSelectionOperationsThroughTheDispatch) {
  const std::string folder = dir.file("incoming");
  if (!startWithStill(folder)) GTEST_SKIP() << "ffmpeg is not installed; the import needs it to make media";
  if (HasFailure()) return;
  auto imported = callJSON(request("ImportFolder", nlohmann::json::array({folder}).dump()));
  ASSERT_EQ(imported["value"]["imported"].size(), 1u) << imported.dump();
  const std::string id = imported["value"]["imported"][0]["id"];
  library::Service& svc = *app->service();
  const base::Context ctx;
  const std::string noToken(64, 'a');
  // The import queued the item's thumbnail: let it settle, or its status
  // could move between the reply and the direct call.
  auto settled = [&] {
    auto st = svc.ThumbnailAssetStatus(ctx, id);
    return st.ok() && st->State != "queued" && st->State != "generating" && st->State != "waiting";
  };
  // Waits up to 3000 times 10 ms, about 30 seconds, and then asserts, so a thumbnail that never
  // settles fails here and not as a puzzling difference further down.
  for (int i = 0; i < 3000 && !settled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(settled());

  // What one direct call answers, in the reply's own form.
  auto same = [](const auto& r) {
    // An error comes with the empty record beside it.
    using T = std::decay_t<decltype(*r)>;
    nlohmann::ordered_json v = r.ok() ? nlohmann::ordered_json(*r) : nlohmann::ordered_json(T{});
    nlohmann::json j = nlohmann::json::object();
    j["value"] = nlohmann::json::parse(v.dump());
    if (!r.ok()) j["error"] = r.error().Text();
    return j;
  };
  auto status = [](const base::Status& st) {
    nlohmann::json j = nlohmann::json::object();
    if (!st.ok()) j["error"] = st.error().Text();
    return j;
  };
  // Brings a real reply into the form that same and status produce: the error is reduced to its
  // text and a null value is left out. Without that, the "value":null of an operation that answers
  // only an error would differ from status, which has no value at all.
  auto reply = [&](std::string_view op, const nlohmann::json& args) {
    auto r = callJSON(request(op, args.dump()));
    nlohmann::json j = nlohmann::json::object();
    if (r.contains("value") && !r["value"].is_null()) j["value"] = r["value"];
    if (r.contains("error")) j["error"] = r["error"]["text"];
    return j;
  };
  // The dispatch sends an empty list as null and reply then drops it, while the direct call gives
  // []. Removing the empty list here makes the two sides equal.
  auto listOrNull = [](nlohmann::json j) {
    if (j.contains("value") && j["value"].is_array() && j["value"].empty()) j.erase("value");
    return j;
  };
  struct Forwarded {
    std::string op;
    nlohmann::json args;
    std::function<nlohmann::json()> direct;
  };
  // The braces in the second column are JSON arrays, one entry per argument. For ApplyMediaTags
  // the result is [[id],["t"],"sideways"], with the two inner lists kept as lists. Each row runs
  // twice, once through the dispatch and once directly, so a new row must give the same answer
  // when repeated.
  const std::vector<Forwarded> forwarded = {
      {"ListSubtitleTracks", {id}, [&] { return listOrNull(same(svc.ListSubtitleTracks(ctx, id))); }},
      {"StartSubtitlePlayback", {noToken, id, id}, [&] { return same(svc.StartSubtitlePlayback(ctx, noToken, id, id)); }},
      {"GetCompatiblePlaybackStatus", {noToken}, [&] { return same(svc.CompatiblePlaybackStatus(noToken)); }},
      {"GetThumbnailAssetStatus", {id}, [&] { return same(svc.ThumbnailAssetStatus(ctx, id)); }},
      {"StartThumbnailCapture", {id}, [&] { return same(svc.StartThumbnailCapture(ctx, id)); }},
      {"StartThumbnailPreviewPlayback", {id}, [&] { return listOrNull(same(svc.StartThumbnailPreviewPlayback(ctx, id))); }},
      {"CommitThumbnailCandidates", {id, nlohmann::json::array()}, [&] { return status(svc.CommitThumbnailCandidates(ctx, id, {})); }},
      {"SynchroniseThumbnailFallback", nlohmann::json::array(), [&] { return same(svc.SynchroniseThumbnailFallback(ctx)); }},
      {"ListLogicalFolders", nlohmann::json::array(), [&] { return same(svc.ListLogicalFolders(ctx)); }},
      {"RenameLogicalFolder", {"no-such-folder", "x"}, [&] { return same(svc.RenameLogicalFolder(ctx, "no-such-folder", "x")); }},
      {"ApplyMediaTags", {{id}, {"t"}, "sideways"}, [&] { return status(svc.ApplyMediaTags(ctx, {id}, {"t"}, "sideways")); }},
  };
  for (const auto& f : forwarded) {
    SCOPED_TRACE(f.op);
    EXPECT_EQ(reply(f.op, f.args), f.direct());
  }
  // Every one of them failed for its own reason, not for a missing binding.
  EXPECT_THAT(reply("StartThumbnailCapture", {id}).dump(), HasSubstr("media type does not support thumbnails"));
  EXPECT_THAT(reply("ApplyMediaTags", {{id}, {"t"}, "sideways"}).dump(), HasSubstr("invalid tag action"));

  // The item's own playback session streams from the loopback server and
  // is not held in the slot.
  auto played = callJSON(request("StartPlayback", nlohmann::json::array({id}).dump()));
  ASSERT_FALSE(played.contains("error")) << played.dump();
  EXPECT_THAT(played["value"]["url"].get<std::string>(), ::testing::StartsWith("http://127.0.0.1:"));
  EXPECT_FALSE(app->operationActive());
  EXPECT_EQ(call(request("StopPlayback", nlohmann::json::array({played["value"]["token"]}).dump())), R"({"value":null})");

  // Tags on a selection: added, then taken away again.
  auto tag = callJSON(request("CreateTag", R"(["Boats"])"));
  ASSERT_FALSE(tag.contains("error")) << tag.dump();
  auto tagsOfItem = [&] { return callJSON(request("ListAssets", R"([""])"))["value"][0]["tags"]; };
  // Tags are applied by tag id, while the listing shows their names, so the id goes in and "Boats"
  // comes back.
  EXPECT_EQ(call(request("ApplyMediaTags", nlohmann::json::array({{id}, {tag["value"]["id"]}, "add"}).dump())), R"({"value":null})");
  EXPECT_EQ(tagsOfItem(), nlohmann::json::array({"Boats"}));
  EXPECT_EQ(call(request("ApplyMediaTags", nlohmann::json::array({{id}, {tag["value"]["id"]}, "remove"}).dump())), R"({"value":null})");
  EXPECT_TRUE(tagsOfItem().is_null() || tagsOfItem().empty());

  // A folder of the tree renamed is seen so by the next listing.
  auto tree = callJSON(request("ListLogicalFolders", "[]"));
  ASSERT_FALSE(tree["value"]["items"].empty()) << tree.dump();
  const std::string folderID = tree["value"]["items"][0]["id"];
  auto renamed = callJSON(request("RenameLogicalFolder", nlohmann::json::array({folderID, "Pictures"}).dump()));
  ASSERT_FALSE(renamed.contains("error")) << renamed.dump();
  EXPECT_EQ(renamed["value"]["name"], "Pictures");
  EXPECT_EQ(callJSON(request("ListLogicalFolders", "[]"))["value"]["items"][0]["name"], "Pictures");

  // The dialogs: the provider chooser answers the current status when
  // cancelled, the library's status and error for a program that is no
  // FFmpeg, and the dialog's error with an empty status; the moved-media
  // chooser answers the folder, or "" when cancelled.
  const nlohmann::json current = nlohmann::json::parse(nlohmann::ordered_json(svc.ThumbnailStatus()).dump());
  // No answer is queued on the fake host, which is how a cancelled dialog looks to the App. A
  // queued answer serves one dialog only, as the second moved-media call below shows by answering
  // "" again.
  EXPECT_EQ(reply("ChooseThumbnailProvider", nlohmann::json::array()), nlohmann::json({{"value", current}}));
  auto dialogs = host.dialogs();
  ASSERT_FALSE(dialogs.empty());
  EXPECT_EQ(dialogs.back().title, "Choose a separately installed FFmpeg executable");
  ASSERT_EQ(dialogs.back().filters.size(), 1u);
  EXPECT_EQ(dialogs.back().filters[0].patterns, std::vector<std::string>{"ffmpeg.exe"});
  const std::string notFFmpeg = dir.file("not-ffmpeg");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the chooser hands its path to the library.
  std::ofstream(notFFmpeg) << "#!/bin/sh\nexit 1\n";
  host.queueDialogAnswer(notFFmpeg);
  auto refusedProvider = reply("ChooseThumbnailProvider", nlohmann::json::array());
  library::ThumbnailProviderOutcome direct = svc.ConfigureThumbnailProvider(ctx, notFFmpeg);
  ASSERT_TRUE(direct.Err);
  EXPECT_EQ(refusedProvider["error"], direct.Err.Text());
  EXPECT_EQ(refusedProvider["value"], nlohmann::json::parse(nlohmann::ordered_json(direct.Status).dump()));
  host.queueDialogAnswer(base::NewError("the dialog broke"));
  auto broken = callJSON(request("ChooseThumbnailProvider", "[]"));
  EXPECT_EQ(broken["error"]["text"], "the dialog broke");
  EXPECT_EQ(broken["value"], nlohmann::json::parse(nlohmann::ordered_json(library::ThumbnailSystemStatus{}).dump()));
  host.queueDialogAnswer(folder);
  EXPECT_EQ(callJSON(request("ChooseMovedProtectedMediaLocation", "[]")), nlohmann::json({{"value", folder}}));
  EXPECT_EQ(host.dialogs().back().title, "Choose a folder or drive containing the moved encrypted library");
  EXPECT_EQ(host.dialogs().back().kind, FileDialogKind::OpenFolder);
  EXPECT_EQ(call(request("ChooseMovedProtectedMediaLocation", "[]")), R"({"value":""})");

  // Unlisting meets the lifecycle gate: with a paused task in the store
  // every item is refused with its code, and the batch's error comes back
  // with the partial result; nothing leaves the list.
  auto paused = svc.CreateOperationTask(ctx, "protect-folder", folder, "secure", {});
  // The task is created directly in the service and never run. Its paused state alone is enough to
  // make unlisting refuse the item.
  ASSERT_TRUE(paused.ok()) << paused.error().Text();
  ASSERT_TRUE(svc.SetOperationTaskState(ctx, paused->ID, "paused", "").ok());
  auto gated = callJSON(request("UnlistSecureAssets", nlohmann::json::array({{id}}).dump()));
  EXPECT_EQ(gated["error"]["text"], "one or more media items could not be unlisted safely") << gated.dump();
  // The counts tell the partial result apart from a zero record: one item was asked for and none
  // completed, with the reason given per item.
  EXPECT_EQ(gated["value"]["requested"], 1);
  EXPECT_EQ(gated["value"]["completed"], 0);
  EXPECT_EQ(gated["value"]["failed"][0]["errorCode"], "unsafe_state");
  EXPECT_EQ(callJSON(request("ListAssets", R"([""])"))["value"].size(), 1u);

  // A Family session: the library refuses the Full-only ones itself.
  ASSERT_TRUE(svc.SetFamilyPassword(library::kTestFamilyPassword).ok());
  ASSERT_EQ(call(request("Lock", "[]")), R"({"value":null})");
  auto family = callJSON(request("Unlock", nlohmann::json::array({library::kTestFamilyPassword}).dump()));
  ASSERT_FALSE(family.contains("error")) << family.dump();
  ASSERT_EQ(app->GetAuthenticationState().scope, "FAMILY");
  const std::string fullOnly = "library: this action requires Full Library access";
  EXPECT_EQ(callJSON(request("RenameLogicalFolder", nlohmann::json::array({folderID, "Mine"}).dump()))["error"]["text"], fullOnly);
  EXPECT_EQ(callJSON(request("SynchroniseThumbnailFallback", "[]"))["error"]["text"], fullOnly);
  auto unlisted = callJSON(request("UnlistSecureAssets", nlohmann::json::array({{id}}).dump()));
  // Nothing here has removed the paused task, yet the item's code is now operation_failed and not
  // unsafe_state: the Family refusal is what reaches the reply.
  EXPECT_EQ(unlisted["value"]["failed"][0]["errorCode"], "operation_failed") << unlisted.dump();
  EXPECT_EQ(unlisted["value"]["completed"], 0);
}

}  // namespace
}  // namespace zelvane::app

namespace zelvane::app {
namespace {

// The queue with a stand-in folder restore: folders run one after another
// in the order queued, once each; a queued task can be removed, the
// running one cancelled, and each run ends with one final record.
TEST_F(StartedDispatchTest, RestoreQueueRunsInOrderAndCancels) {
  // Guards ran, which the restore callback writes while the test thread reads it.
  base::Mutex mu;
  std::vector<std::string> ran;
  std::atomic<bool> holdC{true};
  start(dir.file("data"), [&](AppOptions& o) {
    o.restoreFolderRun = [&](const base::Context& ctx, const std::string& root, const library::RestoreProgressFunc& progress) {
      {
        base::MutexLock held(mu);
        ran.push_back(root);
      }
      library::RestoreProgress p;
      p.Phase = "restoring";
      p.Name = "a.mp4";
      progress(p);
      library::FolderRestoreOutcome out;
      out.result.RootID = root;
      // Returns the context's error with no restored files, which is what a cancelled run looks
      // like to the queue. The other roots report two files and their own "folder_complete".
      if (root == "root-c") {
        // Runs until cancelled, as a restore stops at its next file boundary.
        while (holdC.load() && !ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        out.err = ctx.Err();
        return out;
      }
      out.result.Restored = 2;
      out.result.RestoredNames = {"a.mp4", "b.mp4"};
      p.Phase = "folder_complete";
      progress(p);
      return out;
    };
  });
  auto created = callJSON(request("CreateProfile", nlohmann::json::array({library::kTestPassword, dir.file("r.zlvrecovery")}).dump()));
  ASSERT_FALSE(created.contains("error")) << created.dump();
  host.clearEvents();

  auto slot = app->beginOperation();
  ASSERT_TRUE(slot.ok());
  auto a = callJSON(request("QueueRestoreFolder", R"(["root-a"])"));
  auto b = callJSON(request("QueueRestoreFolder", R"(["root-b"])"));
  auto c = callJSON(request("QueueRestoreFolder", R"(["root-c"])"));
  ASSERT_FALSE(a.contains("error")) << a.dump();
  EXPECT_EQ(a["value"]["state"], "queued");
  // Queueing a folder that is already waiting answers the existing task, so root-a runs once
  // although it was queued twice.
  EXPECT_EQ(callJSON(request("QueueRestoreFolder", R"(["root-a"])"))["value"]["id"], a["value"]["id"]);
  auto removed = callJSON(request("CancelRestoreTask", nlohmann::json::array({b["value"]["id"]}).dump()));
  EXPECT_EQ(removed["value"]["state"], "cancelled");
  EXPECT_EQ(removed["value"]["errorCode"], "cancelled_before_start");
  // The worker waits while the slot is busy and touches nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  {
    base::MutexLock held(mu);
    EXPECT_TRUE(ran.empty());
  }
  slot->finish();

  // A failed read gives "?", which matches no state, so the polling goes on instead of ending the
  // test.
  auto stateOf = [&](const nlohmann::json& t) -> std::string {
    auto got = app->service()->GetOperationTask(base::Context(), t["value"]["id"].get<std::string>());
    return got.ok() ? got->State : "?";
  };
  // Polls for about 4 seconds and then evaluates the condition once more, so a condition met
  // during the last sleep still counts.
  auto waitFor = [&](auto pred) {
    for (int i = 0; i < 400 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return pred();
  };
  // Once c is running a must already be completed, since the folders run one after another. The
  // cancel that follows only asks the run to stop, hence the second wait for the state.
  ASSERT_TRUE(waitFor([&] { return stateOf(c) == "running"; }));
  EXPECT_EQ(stateOf(a), "completed");
  auto cancelled = callJSON(request("CancelRestoreTask", nlohmann::json::array({c["value"]["id"]}).dump()));
  EXPECT_FALSE(cancelled.contains("error")) << cancelled.dump();
  ASSERT_TRUE(waitFor([&] { return stateOf(c) == "cancelled"; }));
  {
    base::MutexLock held(mu);
    EXPECT_EQ(ran, (std::vector<std::string>{"root-a", "root-c"}));
  }

  // One final record per run; the library's own "folder_complete" record is
  // folded into it, with the queue still holding c when a ended.
  // The closing record goes out after the task's state is written.
  std::vector<nlohmann::json> finals;
  // Starts over from the host's full event list on each poll, so nothing is counted twice. Records
  // in the "restoring" phase are skipped and what remains should be one closing record per run.
  auto readFinals = [&] {
    finals.clear();
    for (const auto& p : host.payloads("restore-progress")) {
      auto j = nlohmann::json::parse(p);
      if (j["phase"] != "restoring") finals.push_back(j);
    }
    return finals.size() >= 2;
  };
  waitFor(readFinals);
  ASSERT_EQ(finals.size(), 2u);
  EXPECT_EQ(finals[0]["phase"], "folder_complete");
  EXPECT_EQ(finals[0]["rootId"], "root-a");
  // Only c was still waiting when a ended; b had been removed from the queue before the slot was
  // released.
  EXPECT_EQ(finals[0]["queueRemaining"], 1);
  EXPECT_EQ(finals[0]["restored"], 2);
  EXPECT_EQ(finals[0]["restoredNames"], nlohmann::json::array({"a.mp4", "b.mp4"}));
  EXPECT_EQ(finals[1]["phase"], "cancelled");
  EXPECT_EQ(finals[1]["detailMessage"]["key"],
            "recovery.instruction.restore_cancelled_at_a_safe_file_boundary_completed_files_remain");
  EXPECT_FALSE(host.payloads("restore-library-changed").empty());

  // Two different refusals: a restore that has already ended is no longer in the queue, and a task
  // of another kind is never a queued restore at all.
  auto done = callJSON(request("CancelRestoreTask", nlohmann::json::array({a["value"]["id"]}).dump()));
  EXPECT_EQ(done["error"]["text"], "this restore is no longer waiting in the queue");
  auto other = app->service()->CreateOperationTask(base::Context(), "protect_items", "", "secure", {"x"});
  ASSERT_TRUE(other.ok()) << other.error().Text();
  auto notRestore = callJSON(request("CancelRestoreTask", nlohmann::json::array({other->ID}).dump()));
  EXPECT_EQ(notRestore["error"]["text"], "only a queued restore can be removed from the restore queue");
}

// Protection of chosen library items and of pending media through the
// dispatch: the task it records, its progress, the resume of a paused item
// task, and the change event only once every pending item was protected.
TEST_F(StartedDispatchTest, ItemAndPendingProtectionThroughTheDispatch) {
  const std::string folder = dir.file("incoming");
  if (!startWithStill(folder)) GTEST_SKIP() << "ffmpeg is not installed; the runs need it to make media";
  if (HasFailure()) return;
  const std::string ffmpeg = library::findProgram("ffmpeg");
  // The ASSERT inside leaves only the lambda, not the test. A picture that could not be made shows
  // up in the counts checked later.
  auto still = [&](const std::string& name) {
    ASSERT_EQ(library::runProgram(ffmpeg, {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                           "testsrc=size=24x24", "-frames:v", "1", folder + "/" + name}),
              0);
  };
  // Made before the folder is added, so both pictures are indexed at once. A file that appears
  // after that has to wait as pending media instead.
  still("second.png");
  auto added = callJSON(request("AddMonitoredFolder", nlohmann::json::array({folder}).dump()));
  ASSERT_FALSE(added.contains("error")) << added.dump();
  auto c = library::ServiceTestAccess::catalogue(*app->service());
  std::map<std::string, std::string> ids;
  auto listed = c->ListIndexedMedia(base::Context());
  ASSERT_TRUE(listed.ok());
  for (const auto& row : *listed) ids[row.Private.RelativePath] = row.ID;
  // Also protects the lookups below: indexing the map with a missing name would quietly insert an
  // empty id.
  ASSERT_EQ(ids.size(), 2u);

  // The same id twice, the mode with spaces and capitals: one item, one
  // task that keeps the mode as given (trimmed) and ends completed.
  host.clearEvents();
  auto items = callJSON(request("ProtectLibraryItems",
                                nlohmann::json::array({nlohmann::json::array({ids["still.png"], ids["still.png"]}),
                                                       " Secure "})
                                    .dump()));
  ASSERT_FALSE(items.contains("error")) << items.dump();
  EXPECT_EQ(items["value"]["imported"].size(), 1u);
  EXPECT_EQ(items["value"]["failures"], nlohmann::json::array());
  EXPECT_EQ(items["value"]["taskState"], "completed");
  auto task = app->service()->GetOperationTask(base::Context(), items["value"]["taskId"].get<std::string>());
  ASSERT_TRUE(task.ok());
  EXPECT_EQ(task->Kind, "protect_items");
  // The recorded mode is trimmed but keeps its capital letter, although the run itself treats it
  // as "secure".
  EXPECT_EQ(task->Mode, "Secure");
  EXPECT_EQ(task->AssetIDs, std::vector<std::string>{ids["still.png"]});
  auto progress = host.payloads("import-progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(nlohmann::json::parse(progress.back())["phase"], "complete");
  EXPECT_FALSE(std::filesystem::exists(folder + "/still.png"));
  EXPECT_FALSE(app->operationActive());

  // A paused item task resumes with its own ids.
  auto paused = app->service()->CreateOperationTask(base::Context(), "protect-items", "", "secure", {ids["second.png"]});
  ASSERT_TRUE(paused.ok());
  ASSERT_TRUE(app->service()->SetOperationTaskState(base::Context(), paused->ID, "paused", "").ok());
  auto resumed = callJSON(request("ResumeOperation", nlohmann::json::array({paused->ID}).dump()));
  ASSERT_FALSE(resumed.contains("error")) << resumed.dump();
  EXPECT_EQ(resumed["value"]["imported"].size(), 1u);
  EXPECT_EQ(resumed["value"]["taskState"], "completed");

  // A file that arrives later waits for review; protecting it announces
  // the change with the mode used. One that does not wait is refused
  // before any run, and announces nothing.
  still("later.png");
  auto refreshed = callJSON(request("RefreshLibraryFolder", nlohmann::json::array({added["value"]["id"]}).dump()));
  ASSERT_FALSE(refreshed.contains("error")) << refreshed.dump();
  auto pending = callJSON(request("ListPendingMedia", "[]"));
  ASSERT_TRUE(pending["value"].is_array()) << pending.dump();
  ASSERT_EQ(pending["value"].size(), 1u);
  const std::string later = pending["value"][0]["id"];
  // The announcements of pending media; the root's watcher may also report
  // the new file's arrival at any moment, which is not one of them.
  auto announced = [&] {
    std::vector<nlohmann::json> out;
    for (const auto& p : host.payloads("storage-library-changed")) {
      auto j = nlohmann::json::parse(p);
      if (j.is_object() && j.contains("pendingMediaId")) out.push_back(std::move(j));
    }
    return out;
  };
  host.clearEvents();
  // One of the two ids is no pending item, and that refuses the whole batch. The valid one is left
  // untouched, which the single call afterwards relies on.
  auto refused = callJSON(request("ProtectPendingMediaBatch",
                                  nlohmann::json::array({nlohmann::json::array({later, ids["still.png"]}), "secure"}).dump()));
  EXPECT_TRUE(refused.contains("error")) << refused.dump();
  EXPECT_TRUE(announced().empty());
  auto one = callJSON(request("ProtectPendingMedia", nlohmann::json::array({later, "SECURE"}).dump()));
  ASSERT_FALSE(one.contains("error")) << one.dump();
  EXPECT_EQ(one["value"]["imported"].size(), 1u);
  auto changed = announced();
  ASSERT_FALSE(changed.empty());
  // The mode was sent as "SECURE" and is announced in lower case, so listeners see the mode that
  // was used and not the text as typed.
  EXPECT_EQ(changed.back(),
            nlohmann::json::parse(R"({"pendingMediaId":")" + later + R"(","choice":"protect","mode":"secure"})"));
  EXPECT_EQ(call(request("ListPendingMedia", "[]")), R"({"value":null})");
}

}  // namespace
}  // namespace zelvane::app
