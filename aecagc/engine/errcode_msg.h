// engine/errcode_msg.h: the SDK's result codes and their fixed English messages, as returned to
// Java by the native methods (0 success, negative failure). The table is shared by the whole SDK,
// so it also holds codes this library never produces. errcode_msg never fails; the text it
// returns is a constant that lives as long as the library. Any thread may call it.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

enum aecagc_result {
  AECAGC_OK = 0,
  AECAGC_ERR_READ_FILE = -9998,           /* "read file error" */
  AECAGC_ERR_WRITE_FILE = -9997,          /* "write file error" */
  AECAGC_ERR_INPUT_NULL = -9899,          /* "input is NULL" */
  AECAGC_ERR_NOT_JSON = -9898,            /* "not json format" */
  AECAGC_ERR_FIELD_MISSING = -9897,       /* "required field missing" */
  AECAGC_ERR_FILE_MISSING = -9896,        /* "required file missing" */
  AECAGC_ERR_MEMORY = -9895,              /* "memory allocation error" */
  AECAGC_ERR_CORE_NO_INSTANCE = -9894,    /* "core no instance" */
  AECAGC_ERR_CORE_OPERATION = -9893,      /* "core operation error" */
  AECAGC_ERR_CORE_NOT_SUPPORT = -9892,    /* "core not support" */
  AECAGC_ERR_SPEEX_CHANNEL = -9799,       /* "speex channel error only support one channel" */
  AECAGC_ERR_SPEEX_RATE = -9798,          /* "speex sample rate must 8000Hz or 16000Hz" */
  AECAGC_ERR_OGG_INIT = -9797,            /* "ogg stream init error" */
  AECAGC_ERR_SPEEX_ENCODER_INIT = -9796,  /* "speex encoder init error" */
  AECAGC_ERR_WAKEUP_INDEX = -9699         /* "nwakeup index is invalid" */
};

const char *errcode_msg(int code); /* message of code; "Invalid error code..." for unknown codes */

#ifdef __cplusplus
}
#endif
