// Result codes of the SDK and their messages.
#include "engine/errcode_msg.h"

// Maps result codes to fixed texts by a linear search through a constant table, with two fallback
// texts for codes that have no row.
struct errcode_row {
  int code;
  const char *msg;
};

// Codes must stay unique, since the first match wins; an enum value without a row here is reported
// as invalid.
static const errcode_row kRows[] = {
    {AECAGC_OK, "success"},
    {AECAGC_ERR_READ_FILE, "read file error"},
    {AECAGC_ERR_WRITE_FILE, "write file error"},
    {AECAGC_ERR_INPUT_NULL, "input is NULL"},
    {AECAGC_ERR_NOT_JSON, "not json format"},
    {AECAGC_ERR_FIELD_MISSING, "required field missing"},
    {AECAGC_ERR_FILE_MISSING, "required file missing"},
    {AECAGC_ERR_MEMORY, "memory allocation error"},
    {AECAGC_ERR_CORE_NO_INSTANCE, "core no instance"},
    {AECAGC_ERR_CORE_OPERATION, "core operation error"},
    {AECAGC_ERR_CORE_NOT_SUPPORT, "core not support"},
    {AECAGC_ERR_SPEEX_CHANNEL, "speex channel error only support one channel"},
    {AECAGC_ERR_SPEEX_RATE, "speex sample rate must 8000Hz or 16000Hz"},
    {AECAGC_ERR_OGG_INIT, "ogg stream init error"},
    {AECAGC_ERR_SPEEX_ENCODER_INIT, "speex encoder init error"},
    {AECAGC_ERR_WAKEUP_INDEX, "nwakeup index is invalid"},
};

extern "C" const char *errcode_msg(int code) {
  for (const errcode_row &row : kRows) {
    if (row.code == code) return row.msg;
  }
  // Zero has its own row, so only nonzero codes get here: 9899, a lost minus sign, gives the
  // longer text, -1 the plain one.
  return code > 0 ? "Invalid error code (value greater than zero)" : "Invalid error code";
}
