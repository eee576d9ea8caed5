#include "provider/provider.h"

#include <gtest/gtest.h>

namespace zelvane::provider {
namespace {

TEST(VLCArgumentsTest, NineFixedArgumentsWithTheURLLast) {
  const std::string url = "http://127.0.0.1:5/play/" + std::string(64, 'a');
  EXPECT_EQ(VLCArguments(url, 0),
            (std::vector<std::string>{"--play-and-exit", "--no-one-instance", "--no-video-title-show",
                                      "--no-media-library", "--no-playlist-enqueue", "--no-qt-recentplay",
                                      "--qt-continue=0", "--start-time=0.000", url}));
  EXPECT_EQ(VLCArguments(url, 2500)[7], "--start-time=2.500");
  EXPECT_EQ(VLCArguments(url, 86'400'001)[7], "--start-time=86400.001");
}

}  // namespace
}  // namespace zelvane::provider
