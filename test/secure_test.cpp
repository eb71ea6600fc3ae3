#include "lib/secure.h"
#include <gtest/gtest.h>

TEST(Secure, LetterHash){
  EXPECT_EQ(Secure::fnv1a("/live/clip.mp4"), "ypenhrhfbllqub");
  EXPECT_EQ(Secure::fnv1a("abc"), "fnbooehcsdnnsg");
}
