#include "network/system/net_file_replace.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "support/test_files.h"

namespace {

// A fresh directory per test, removed with what is left in it.
class FileReplace : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/net-file-replace-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        target = dir + "/data.bin";
        old_umask = umask(022);
    }
    void TearDown() override
    {
        umask(old_umask);
        for (const std::string &name : directory_entries(dir)) {
            const std::string path = dir + "/" + name;
            if (rmdir(path.c_str()) != 0) unlink(path.c_str());
        }
        rmdir(dir.c_str());
    }
    void write_target(const std::string &bytes) { std::ofstream(target, std::ios::binary) << bytes; }
    std::vector<std::string> with_target(std::vector<std::string> names) const
    {
        names.push_back("data.bin");
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string dir;
    std::string target;
    mode_t old_umask = 0;
};

mode_t mode_of(const std::string &path)
{
    struct stat seen;
    return stat(path.c_str(), &seen) == 0 ? seen.st_mode & 07777 : 0;
}

// At a fixed name, whatever is there already fails the create and stays as it was; the target
// is not touched.
TEST_F(FileReplace, AnythingAtAFixedNameFailsTheCreateAndStaysAsItWas)
{
    const planted_kind link = planted_kind::link, own_file = planted_kind::own_file;
    for (planted_kind kind : {link, own_file}) {
        SCOPED_TRACE(kind == link ? "a link" : "the user's file");
        write_target("old");
        const std::string temporary = target + ".tmp";
        std::vector<std::string> planted_names;
        {
            planted_file planted(temporary, kind);
            planted_names = planted.names();
            net_file_replace file;
            EXPECT_FALSE(file.create_named(target.c_str(), temporary.c_str(), 0666));
            EXPECT_EQ(file.error(), EEXIST);
            EXPECT_EQ(std::string(file.failure()),
                      "cannot create " + temporary + ": something of that name is in the way (left as it is)");
            EXPECT_FALSE(file.is_open());
            EXPECT_FALSE(file.commit());
            file.discard();
            planted.expect_untouched();
        }  // the object's end changes nothing either
        EXPECT_EQ(file_contents(target), "old");
        EXPECT_EQ(directory_entries(dir), with_target(planted_names));
        for (const std::string &name : planted_names) unlink((dir + "/" + name).c_str());
    }
    // A dangling link and a directory are in the way as well.
    ASSERT_EQ(symlink((dir + "/nowhere").c_str(), (target + ".tmp").c_str()), 0);
    net_file_replace file;
    EXPECT_FALSE(file.create_named(target.c_str(), (target + ".tmp").c_str(), 0666));
    EXPECT_FALSE(file_exists(dir + "/nowhere")) << "created through a dangling link";
    unlink((target + ".tmp").c_str());
    ASSERT_EQ(mkdir((target + ".tmp").c_str(), 0755), 0);
    EXPECT_FALSE(file.create_named(target.c_str(), (target + ".tmp").c_str(), 0666));
    EXPECT_EQ(file.error(), EEXIST);
}

// Both ways to name the temporary file: the commit replaces the target with exactly the bytes
// written, with the mode asked (less the umask), and leaves nothing else; a discard, or the
// object's end, leaves the target as it was and nothing else.
TEST_F(FileReplace, CommitReplacesTheTargetAndDiscardLeavesItAsItWas)
{
    const std::string bytes = byte_pattern(100000);
    for (bool named : {false, true}) {
        for (int ending = 0; ending < 3; ++ending) {  // commit, discard, the object's end
            SCOPED_TRACE(std::string(named ? "fixed name" : "a name of its own") + ", ending " +
                         std::to_string(ending));
            write_target("old");
            {
                net_file_replace file;
                ASSERT_TRUE(named ? file.create_named(target.c_str(), (target + ".tmp").c_str(), 0666)
                                  : file.create_beside(target.c_str(), 0640))
                    << file.failure();
                const std::string temporary = file.temporary_name();
                if (!named) {
                    EXPECT_EQ(temporary.rfind(target + ".", 0), 0u) << temporary;
                    EXPECT_EQ(temporary.size(), target.size() + 11) << temporary;
                }
                EXPECT_EQ(directory_entries(dir), with_target({temporary.substr(dir.size() + 1)}));
                ASSERT_TRUE(file.write(bytes.data(), 60000));
                ASSERT_TRUE(file.write(bytes.data() + 60000, bytes.size() - 60000));
                if (ending == 0) {
                    ASSERT_TRUE(file.commit()) << file.failure();
                    EXPECT_EQ(file_contents(target), bytes);
                    EXPECT_EQ(mode_of(target), named ? 0644u : 0640u);
                } else if (ending == 1) {
                    file.discard();
                }
            }
            if (ending != 0) {
                EXPECT_EQ(file_contents(target), "old");
            }
            EXPECT_EQ(directory_entries(dir), with_target({})) << "something was left behind";
        }
    }
}

// A name of its own sits beside whatever others put at "<target>.tmp", and a new one each time.
TEST_F(FileReplace, ANameOfItsOwnLeavesWhatOthersPutBesideTheTargetAlone)
{
    planted_file planted(target + ".tmp", planted_kind::link);
    std::vector<std::string> seen;
    for (int i = 0; i < 5; ++i) {
        net_file_replace file;
        ASSERT_TRUE(file.create_beside(target.c_str(), 0644)) << file.failure();
        seen.push_back(file.temporary_name());
        ASSERT_TRUE(file.write("new", 3));
        ASSERT_TRUE(file.commit()) << file.failure();
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end()) << "a name came twice";
    planted.expect_untouched();
    EXPECT_EQ(file_contents(target), "new");
    EXPECT_EQ(directory_entries(dir), with_target(planted.names()));
}

// Someone who moves a file of theirs onto the temporary file's name meanwhile keeps it: the
// object removes and renames only the file it made.
TEST_F(FileReplace, AFileMovedOntoTheTemporaryNameIsNeitherRemovedNorRenamed)
{
    for (bool commit : {false, true}) {
        SCOPED_TRACE(commit ? "commit" : "discard");
        write_target("old");
        const std::string theirs = dir + "/theirs";
        std::ofstream(theirs, std::ios::binary) << "their bytes";
        net_file_replace file;
        ASSERT_TRUE(file.create_beside(target.c_str(), 0644));
        const std::string temporary = file.temporary_name();
        ASSERT_TRUE(file.write("new", 3));
        ASSERT_EQ(rename(theirs.c_str(), temporary.c_str()), 0);
        if (commit) {
            EXPECT_FALSE(file.commit());
            EXPECT_EQ(std::string(file.failure()), temporary + " was moved or replaced while being written");
        } else {
            file.discard();
        }
        EXPECT_EQ(file_contents(temporary), "their bytes");
        EXPECT_EQ(file_contents(target), "old");
        unlink(temporary.c_str());
    }
}

// What a signal handler calls: every unfinished temporary file goes, committed ones stay, and
// the objects end without touching anything afterwards.
TEST_F(FileReplace, RemoveUnfinishedTakesOnlyTheUnfinishedFiles)
{
    write_target("old");
    net_file_replace done;
    ASSERT_TRUE(done.create_beside((dir + "/done.bin").c_str(), 0644));
    ASSERT_TRUE(done.write("done", 4));
    ASSERT_TRUE(done.commit());
    net_file_replace first, second;
    ASSERT_TRUE(first.create_beside(target.c_str(), 0644));
    ASSERT_TRUE(second.create_named((dir + "/other.bin").c_str(), (dir + "/other.bin.tmp").c_str(), 0644));
    ASSERT_TRUE(first.write("half", 4));
    EXPECT_EQ(directory_entries(dir).size(), 4u);
    net_file_replace::remove_unfinished();
    EXPECT_EQ(directory_entries(dir), with_target({"done.bin"}));
    EXPECT_EQ(file_contents(target), "old");
    EXPECT_EQ(file_contents(dir + "/done.bin"), "done");
}

}  // namespace
