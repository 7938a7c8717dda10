/*
 * Runs readFile and both forms of writeAll against real kernel objects: a fifo, a folder, pipes
 * and /dev/full. Each call answers 0 for success or else a code, from errno or notRegularFile, and
 * the tests compare that code as well as the bytes. In the pipe tests the main thread writes while
 * a second thread drains the other end, and what arrived is compared only after that thread is
 * joined.
 */
#include "platform/files/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <cerrno>
#include <climits>
#include <fstream>
#include <thread>

#include "support/temporary_folder.h"

namespace {

TEST(ReadFile, ReadsRegularFilesAndRefusesEverythingElseWithoutWaiting) {
    TemporaryFolder folder;
    // The explicit length keeps the zero byte and the b after it; built from the bare literal, the
    // string would end at "a" and the expected size of 3 would not hold.
    std::ofstream(folder / "file", std::ios::binary) << std::string("a\0b", 3);
    std::ofstream(folder / "empty");
    ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);  // no writer: a blocking open would hang
    std::filesystem::create_directory(folder / "folder");
    struct Case {
        const char* name;
        std::size_t most;
        int code;
        // Compared only where code is 0.
        std::size_t size;
    };
    const Case cases[] = {{"file", SIZE_MAX, 0, 3},
                          {"file", 2, 0, 2},  // the first bytes only
                          {"empty", 5, 0, 0},
                          {"fifo", SIZE_MAX, platform::files::notRegularFile, 0},
                          {"folder", SIZE_MAX, platform::files::notRegularFile, 0},
                          {"missing", SIZE_MAX, ENOENT, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> bytes;
        EXPECT_EQ(platform::files::readFile(folder / c.name, bytes, c.most), c.code);
        if (c.code == 0) {
            EXPECT_EQ(bytes.size(), c.size);
        }
    }
    EXPECT_EQ(platform::files::describe(platform::files::notRegularFile), "not a regular file");
}

TEST(WriteAll, GoesOnAfterShortWritesAndReportsTheFailedOne) {
    // More than a pipe holds: the writes come back short while the reader drains it.
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const std::string data(1 << 20, 'x');
    std::string got;
    std::thread reader([&] {
        char buffer[4096];
        for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) got.append(buffer, std::size_t(n));
    });
    EXPECT_EQ(platform::files::writeAll(ends[1], data.data(), data.size()), 0);
    ::close(ends[1]);
    // The reader's loop ends when read returns 0, which a pipe gives only once its write end is
    // closed, so joining before that close would hang.
    reader.join();
    ::close(ends[0]);
    EXPECT_EQ(got, data);

    // Every write to /dev/full fails with ENOSPC, which gives a full disk without filling one.
    const int full = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    EXPECT_EQ(platform::files::writeAll(full, data.data(), 10), ENOSPC);
    ::close(full);
    EXPECT_EQ(platform::files::writeAll(-1, data.data(), 10), EBADF);
}

TEST(WriteAll, WritesPiecesInOrderPastShortWritesAndTheLimitOfOneCall) {
    // More pieces than one call takes, some empty, and more bytes than the pipe holds.
    std::string data;
    std::vector<std::size_t> lengths;
    for (int i = 0; i < IOV_MAX + 500; ++i) {
        // Lengths run 0, 300, up to 1800 and start again, so every seventh piece is empty; the
        // changing letters make swapped or repeated pieces show in the comparison.
        lengths.push_back(std::size_t(i % 7) * 300);
        data.append(lengths.back(), char('a' + i % 26));
    }
    std::vector<iovec> pieces;
    // Pointers are taken only now that data has stopped growing, since an append may move its
    // buffer. Offset and index advance together: pieces 1, 2 and 3 start at 0, 300 and 900.
    for (std::size_t at = 0, i = 0; i < lengths.size(); at += lengths[i++])
        pieces.push_back({data.data() + at, lengths[i]});
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    std::string got;
    std::thread reader([&] {
        char buffer[4096];
        for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) got.append(buffer, std::size_t(n));
    });
    EXPECT_EQ(platform::files::writeAll(ends[1], pieces), 0);
    ::close(ends[1]);
    reader.join();
    ::close(ends[0]);
    EXPECT_EQ(got, data);

    // The empty piece in front must not hide the failure of the one after it.
    std::vector<iovec> few = {{data.data(), 0}, {data.data(), 10}};
    const int full = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    EXPECT_EQ(platform::files::writeAll(full, few), ENOSPC);
    ::close(full);
    few = {{data.data(), 10}};
    EXPECT_EQ(platform::files::writeAll(-1, few), EBADF);
    std::vector<iovec> none = {{data.data(), 0}};
    EXPECT_EQ(platform::files::writeAll(-1, none), 0);  // nothing to write: no call
}

}  // namespace
