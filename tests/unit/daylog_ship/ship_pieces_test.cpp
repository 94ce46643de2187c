// The pieces of the log in its directory and how they are read: names, order, plain and
// compressed pieces by offset, a compressed piece still being written, and names that are not
// regular files.
#include "daylog_ship/ship_pieces.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_files.h"

namespace {

TEST(ShipPieces, NamesOfTheLogsPieces)
{
    // Piece numbers run from 1 to 99999 with no leading zero. Only a trailing .gz marks
    // compression, so .gz.new, .bz2 and a bare .gz are not pieces. The live log reads as number 0.
    const struct {
        const char *name;
        bool piece;
        int number;
        bool compressed;
    } rows[] = {
        {"32730.log", true, 0, false},       {"32730.log.1", true, 1, false},
        {"32730.log.2.gz", true, 2, true},   {"32730.log.14.gz", true, 14, true},
        {"32730.log.99999", true, 99999, false},
        {"32730.log.100000", false, 0, false}, {"32730.log.0", false, 0, false},
        {"32730.log.01", false, 0, false},   {"32730.log.2.gz.new", false, 0, false},
        {"32730.log.gz", false, 0, false},   {"32730.log.1.bz2", false, 0, false},
        {"32730.logx", false, 0, false},     {"32730.prom", false, 0, false},
        {"x32730.log", false, 0, false},     {"32730.log.", false, 0, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ship_piece_name piece;
        // ASSERT: a wrong verdict stops the test, since the fields below mean nothing for a
        // refused name.
        ASSERT_EQ(ship_piece_name_of("32730.log", row.name, piece), row.piece);
        if (!row.piece) continue;
        EXPECT_EQ(piece.name, row.name);
        EXPECT_EQ(piece.number, row.number);
        EXPECT_EQ(piece.compressed, row.compressed);
    }
}

TEST(ShipPieces, OldestFirstTheLiveLogLast)
{
    std::vector<ship_piece_name> pieces;
    for (const char *name : {"32730.log", "32730.log.2.gz", "32730.log.1", "32730.log.10.gz", "32730.log.2",
                             "32730.log.3.gz"}) {
        ship_piece_name piece;
        ASSERT_TRUE(ship_piece_name_of("32730.log", name, piece));
        pieces.push_back(piece);
    }
    // Numbers 0, 2, 1, 10, 2, 3 come out as 10, 3, 2, 2, 1, 0: ordered by number, not by text, and
    // at a tie the plain piece comes before the compressed one.
    ship_order_pieces(pieces);
    std::string order;
    for (const auto &p : pieces) order += p.name + " ";
    EXPECT_EQ(order, "32730.log.10.gz 32730.log.3.gz 32730.log.2 32730.log.2.gz 32730.log.1 32730.log ");
}

class ShipPieceFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/ship_pieces_XXXXXX";
        // A fatal failure in SetUp ends the test before its body runs.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        // A directory descriptor, for the *at calls that the reader and the tests use.
        dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(dir_fd, 0);
    }
    void TearDown() override
    {
        close(dir_fd);
        std::string command = "rm -rf '" + dir + "'";
        // rm -rf removes whatever the test planted, links and fifos included.
        ASSERT_EQ(system(command.c_str()), 0);
    }
    void write_plain(const char *name, const std::string &bytes)
    {
        FILE *f = fopen((dir + "/" + name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        fclose(f);
    }
    // Compresses through zlib's gzip file interface via a scratch file in the test directory,
    // removed again so the directory holds only what the test writes.
    std::string gzipped(const std::string &bytes)
    {
        std::string path = dir + "/tmp.gz";
        gzFile f = gzopen(path.c_str(), "wb9");
        // EXPECT, not ASSERT: fatal assertions only work in functions returning void.
        EXPECT_NE(f, nullptr);
        EXPECT_EQ(gzwrite(f, bytes.data(), static_cast<unsigned>(bytes.size())), static_cast<int>(bytes.size()));
        gzclose(f);
        std::string out = file_contents(path);
        unlink(path.c_str());
        return out;
    }
    // Everything from `offset` on, in reads of `chunk` bytes.
    std::string read_all(ship_piece_reader &reader, int64_t offset, size_t chunk)
    {
        std::string out;
        std::vector<unsigned char> buffer(chunk + 8, '#');
        // Bounded, so a reader that never reports an end cannot hang the test.
        for (int i = 0; i < 100000; ++i) {
            // Each read continues where the bytes gathered so far end.
            ssize_t n = reader.read_at(offset + static_cast<int64_t>(out.size()), buffer.data(), chunk);
            EXPECT_GE(n, 0) << reader.error_text();
            // 0 is the end, below 0 an error; either stops the loop.
            if (n <= 0) break;
            out.append(reinterpret_cast<char *>(buffer.data()), static_cast<size_t>(n));
        }
        return out;
    }

    std::string dir;
    int dir_fd = -1;
};

TEST_F(ShipPieceFiles, PlainAndCompressedPiecesReadTheSameBytesFromAnyOffset)
{
    // At 300000 bytes the data takes many 4096-byte reads and several 70000-byte ones.
    const std::string bytes = byte_pattern(300000);
    write_plain("32730.log.1", bytes);
    write_plain("32730.log.2.gz", gzipped(bytes));
    for (const char *name : {"32730.log.1", "32730.log.2.gz"}) {
        SCOPED_TRACE(name);
        ship_piece_reader reader;
        ASSERT_TRUE(reader.open(dir_fd, name));
        EXPECT_EQ(reader.compressed(), std::string(name).find(".gz") != std::string::npos);
        // The first byte, the second, 65535, the last byte, and the end itself, which must read as
        // nothing.
        for (int64_t offset : {int64_t(0), int64_t(1), int64_t(65535), int64_t(299999), int64_t(300000)}) {
            SCOPED_TRACE(offset);
            EXPECT_EQ(read_all(reader, offset, 4096), bytes.substr(static_cast<size_t>(offset)));
        }
        // Back to the start after the end (a compressed piece starts over).
        EXPECT_EQ(read_all(reader, 10, 70000), bytes.substr(10));
        // Having read to the end, a compressed reader reports it.
        if (reader.compressed()) {
            EXPECT_TRUE(reader.at_end());
        }
    }
}

TEST_F(ShipPieceFiles, CompressedPieceCutShortIsAnErrorUntilWhole)
{
    const std::string bytes = byte_pattern(200000);
    std::string packed = gzipped(bytes);
    // Only the first half of the compressed stream, so decompressing runs out of input.
    write_plain("32730.log.2.gz", packed.substr(0, packed.size() / 2));
    ship_piece_reader reader;
    ASSERT_TRUE(reader.open(dir_fd, "32730.log.2.gz"));
    std::vector<unsigned char> buffer(bytes.size() + 1);
    ssize_t got = 0;
    ssize_t n = 0;
    // n keeps the last result, so after the loop it tells how reading stopped; the bytes land one
    // after another in buffer.
    for (int i = 0; i < 1000 && (n = reader.read_at(got, buffer.data() + got, 8192)) > 0; ++i) got += n;
    EXPECT_EQ(n, -1);
    EXPECT_NE(std::string(reader.error_text()).find("cut short"), std::string::npos) << reader.error_text();
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer.data()), static_cast<size_t>(got)),
              bytes.substr(0, static_cast<size_t>(got)));
    EXPECT_FALSE(reader.at_end());

    write_plain("32730.log.2.gz", packed);  // now whole
    // The same reader object opens again, now on the whole file.
    ASSERT_TRUE(reader.open(dir_fd, "32730.log.2.gz"));
    EXPECT_EQ(read_all(reader, 0, 8192), bytes);
    EXPECT_TRUE(reader.at_end());
    // More bytes carried than it holds: an error, never a silent end.
    EXPECT_EQ(reader.read_at(static_cast<int64_t>(bytes.size()) + 10, buffer.data(), 10), -1);
}

TEST_F(ShipPieceFiles, OnlyRegularFilesAreOpenedAndListed)
{
    write_plain("target", "secret\n");
    // A link, a directory and a fifo under piece names; the reader must open none of them.
    ASSERT_EQ(symlinkat("target", dir_fd, "32730.log.1"), 0);
    ASSERT_EQ(mkdirat(dir_fd, "32730.log.2", 0700), 0);
    ASSERT_EQ(mkfifoat(dir_fd, "32730.log.3", 0600), 0);
    write_plain("32730.log", "live\n");
    // A name that is not a piece, so listing must leave it out.
    write_plain("32730.log.5.gz.new", "half");
    ship_piece_reader reader;
    for (const char *name : {"32730.log.1", "32730.log.2", "32730.log.3"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(reader.open(dir_fd, name));
    }
    ASSERT_TRUE(reader.open(dir_fd, "32730.log"));
    EXPECT_EQ(read_all(reader, 0, 100), "live\n");

    std::vector<ship_piece_name> pieces;
    ASSERT_TRUE(ship_list_pieces(dir_fd, "32730.log", pieces));
    std::string names;
    for (const auto &p : pieces) names += p.name + " ";
    // Listed by name (the reader then refuses what is no regular file); the half-written
    // compressed copy is no piece.
    EXPECT_EQ(names, "32730.log.3 32730.log.2 32730.log.1 32730.log ");
}

}  // namespace
