// Result codes and their messages, character for character.
#include "engine/errcode_msg.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct CodeCase {
  int code;
  const char *msg;
};

const CodeCase kTable[] = {
    {0, "success"},
    {-9998, "read file error"},
    {-9997, "write file error"},
    {-9899, "input is NULL"},
    {-9898, "not json format"},
    {-9897, "required field missing"},
    {-9896, "required file missing"},
    {-9895, "memory allocation error"},
    {-9894, "core no instance"},
    {-9893, "core operation error"},
    {-9892, "core not support"},
    {-9799, "speex channel error only support one channel"},
    {-9798, "speex sample rate must 8000Hz or 16000Hz"},
    {-9797, "ogg stream init error"},
    {-9796, "speex encoder init error"},
    {-9699, "nwakeup index is invalid"},
    // codes without a row of their own
    {1, "Invalid error code (value greater than zero)"},
    {9899, "Invalid error code (value greater than zero)"},
    {2147483647, "Invalid error code (value greater than zero)"},
    {-1, "Invalid error code"},
    {-9900, "Invalid error code"},
    {-10000, "Invalid error code"},
    {-2147483647 - 1, "Invalid error code"},
};

// Verifies that every code of the table, and the codes around it, map to their exact message.
TEST(ErrcodeMsg, EveryCodeGivesItsMessage) {
  for (const CodeCase &c : kTable) {
    const char *msg = errcode_msg(c.code);
    ASSERT_NE(msg, nullptr) << "code " << c.code;
    EXPECT_EQ(std::string(msg), c.msg) << "code " << c.code;
  }
}

// Verifies that the message of a code is one constant text, the same on every call.
TEST(ErrcodeMsg, MessagesAreStable) {
  EXPECT_EQ(errcode_msg(-9895), errcode_msg(-9895));
  EXPECT_EQ(errcode_msg(-1), errcode_msg(-5));
}

}  // namespace
