// Splitting recording paths into folder, name and extension (transition
// clips are named after the clip they follow).
#include "switcher/splitPath.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(SplitPath, FolderNameAndExtension) {
    struct Case {
        std::string path;
        std::string folder;
        std::string name;
        std::string extension;
    };
    const std::vector<Case> cases = {
        {"folder/clip.rtp", "folder/", "clip", ".rtp"},
        {"/a/b.c/clip", "/a/b.c/", "clip", "kept"},
        {"clip", "", "clip", "kept"},
        {"clip.tar.rtp", "", "clip.tar", ".rtp"},
        {"/", "/", "", "kept"},
        {"", "", "", "kept"},
    };
    for (const auto& c : cases) {
        std::string folder = "x";
        std::string name = "x";
        std::string extension = "kept";
        splitPath(c.path, folder, name, extension);
        EXPECT_EQ(folder, c.folder) << c.path;
        EXPECT_EQ(name, c.name) << c.path;
        EXPECT_EQ(extension, c.extension) << c.path;
        // The transition clip of the path.
        if (c.path == "folder/clip.rtp") {
            EXPECT_EQ(folder + name + "_tr" + extension, "folder/clip_tr.rtp");
        }
    }
}

} // namespace
