/*
 * Checks moveNew. It moves a file to a free name and removes the source. When the target already
 * exists, it returns an exists error and leaves both files as they were.
 */
#include <gtest/gtest.h>

#include "platform/files.h"
#include "support/tempdir.h"

namespace kestrive {
namespace {

TEST(MoveNew, PlacesAFileButNeverReplacesOne) {
    test::TempDir dir;
    test::writeFile(dir.file("a.tmp"), "new");
    ASSERT_FALSE(moveNew(dir.file("a.tmp"), dir.file("a")));
    EXPECT_EQ(test::readFile(dir.file("a")), "new");
    EXPECT_FALSE(test::exists(dir.file("a.tmp")));

    test::writeFile(dir.file("b.tmp"), "other");
    Error err = moveNew(dir.file("b.tmp"), dir.file("a"));
    EXPECT_TRUE(isExistsError(err)) << err.text();
    EXPECT_EQ(test::readFile(dir.file("a")), "new");
    EXPECT_EQ(test::readFile(dir.file("b.tmp")), "other");
}

}  // namespace
}  // namespace kestrive
