// The exports linked in without an entry point, so that no load has made the
// registry: what a host meets when the library's load ran out of memory (an
// ELF load cannot be failed from a static constructor). Every export must
// answer its failure value instead of touching a registry that is not there.
#include <gtest/gtest.h>

#include "host/library.h"
#include "support/flags.h"
#include "support/library_host.h"

// The exports as this program links them. (The public header cannot be
// included beside windows.h, which gtest brings in on Windows.)
extern "C" {
double HOST_CALL socCreate(double, double, const char*) noexcept;
double HOST_CALL socAccept(double) noexcept;
double HOST_CALL socDestroy(double) noexcept;
double HOST_CALL socReceiveReal(double, double) noexcept;
const char* HOST_CALL socReceiveString(double, double, double) noexcept;
const char* HOST_CALL socReceiveToken(double, const char*) noexcept;
double HOST_CALL socPeek(double, double, double) noexcept;
double HOST_CALL socSendToken(double, const char*, double, const char*) noexcept;
double HOST_CALL socSendBuffer(double, double, double, const char*) noexcept;
const char* HOST_CALL socIpAddress(double) noexcept;
double HOST_CALL bufferCreate() noexcept;
double HOST_CALL bufferAdd(double, double, double, const char*) noexcept;
double HOST_CALL bufferDestroy(double) noexcept;
const char* HOST_CALL sha256(const char*) noexcept;
double HOST_CALL internetStatus() noexcept;
// Readable buffers.
double HOST_CALL socReceiveBuffer(double, double, double) noexcept;
double HOST_CALL bufferSize(double) noexcept;
double HOST_CALL bufferRead(double, double) noexcept;
const char* HOST_CALL bufferReadText(double, double) noexcept;
double HOST_CALL bufferSeek(double, double) noexcept;
double HOST_CALL bufferClear(double) noexcept;
const char* HOST_CALL bufferSha256(double) noexcept;
double HOST_CALL bufferSave(double, const char*) noexcept;
double HOST_CALL bufferLoad(double, const char*) noexcept;
}

namespace {

using namespace testhost;

const char* const ABC_DIGEST = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

void expectFailureValues() {
  EXPECT_EQ(socCreate(SF_LISTEN, 0, ""), -1);
  EXPECT_EQ(socAccept(1), 0);
  EXPECT_EQ(socDestroy(1), 0);
  EXPECT_EQ(socReceiveReal(1, VT_DOUBLE), 0);
  EXPECT_STREQ(socReceiveString(1, 0, 1), "");
  EXPECT_STREQ(socReceiveToken(1, "\n"), "");
  EXPECT_EQ(socPeek(1, VT_STRING, 1), 0);
  EXPECT_EQ(socSendToken(1, "x", 0, ""), 0);
  EXPECT_EQ(socSendBuffer(1, 0, 0, ""), 0);
  EXPECT_STREQ(socIpAddress(0), "");
  EXPECT_STREQ(socIpAddress(1), "");
  EXPECT_EQ(bufferCreate(), -1);
  EXPECT_EQ(bufferAdd(0, VT_BYTE, 1, nullptr), 0);
  EXPECT_EQ(bufferDestroy(0), 0);
  EXPECT_STREQ(sha256("abc"), "");
  EXPECT_EQ(internetStatus(), 0);
  // No buffer exists, so nothing is read, written or touched on disk.
  EXPECT_EQ(socReceiveBuffer(1, 0, 0), -1);
  EXPECT_EQ(bufferSize(0), -1);
  EXPECT_EQ(bufferRead(0, VT_BYTE), -1);
  EXPECT_STREQ(bufferReadText(0, 1), "");
  EXPECT_EQ(bufferSeek(0, 0), -1);
  EXPECT_EQ(bufferClear(0), -1);
  EXPECT_STREQ(bufferSha256(0), "");
  EXPECT_EQ(bufferSave(0, ""), -1);
  EXPECT_EQ(bufferLoad(0, ""), -1);
}

TEST(ExportsWithoutARegistry, AnswerTheirFailureValuesBeforeLoadAndAfterUnload) {
  ASSERT_FALSE(scriptsock::libraryLoaded());
  expectFailureValues();

  ASSERT_TRUE(scriptsock::loadLibrary());
  EXPECT_EQ(bufferCreate(), 0);
  EXPECT_EQ(bufferAdd(0, VT_BYTE, 1, nullptr), 1);
  EXPECT_STREQ(sha256("abc"), ABC_DIGEST);
  scriptsock::unloadLibrary();

  expectFailureValues();
}

}  // namespace
