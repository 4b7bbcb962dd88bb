// Engine: JSON configuration, the pipeline, the pending bytes cut into blocks, and the two sinks.
#include "engine/aec_agc_engine.h"

#include <android/log.h>
#include <cjson/cJSON.h>
#include <stdio.h>

#include "engine/errcode_msg.h"
#include "pipeline/aec_agc.h"
#include "platform/platform_alloc.h"
#include "toolkit/reg_file.h"

static const char kTag[] = "velmira";
static const uint32_t kPendingStart = 25600;  // bytes, the pending buffer's first capacity

static void setErr(int *err, int code) {
  if (err != nullptr) *err = code;
}

// The pipeline's two output callbacks: the engine is their user pointer.
extern "C" int aec_forward(const void *data, int len, void *user) {
  aec_agc_engine *e = static_cast<aec_agc_engine *>(user);
  if (e == nullptr || e->aec_cb == nullptr) return 0;
  return e->aec_cb(e->aec_cb_data, 1, data, len);
}

extern "C" int voip_forward(const void *data, int len, void *user) {
  aec_agc_engine *e = static_cast<aec_agc_engine *>(user);
  if (e == nullptr || e->voip_cb == nullptr) return 0;
  return e->voip_cb(e->voip_cb_data, 1, data, len);
}

// A path key must hold a string; another type counts as a missing field.
static const char *pathOf(const cJSON *item) { return cJSON_IsString(item) ? item->valuestring : nullptr; }

// An archive path must name a regular file that opens for reading; it is closed again at once.
static bool readable(const char *path) {
  if (path[0] == '\0') return false;
  FILE *f = reg_file_open(path);
  if (f == nullptr) return false;
  fclose(f);
  return true;
}

static aec_agc_engine *build(const cJSON *json, int *err) {
  // both keys are looked up before any file is opened
  const char *aecPath = pathOf(cJSON_GetObjectItem(json, "aecBinPath"));
  const char *agcPath = pathOf(cJSON_GetObjectItem(json, "agcBinPath"));
  if (aecPath == nullptr || agcPath == nullptr) {
    setErr(err, AECAGC_ERR_FIELD_MISSING);
    return nullptr;
  }
  if (!readable(aecPath) || !readable(agcPath)) {
    setErr(err, AECAGC_ERR_FILE_MISSING);
    return nullptr;
  }
  aec_agc_engine *e = static_cast<aec_agc_engine *>(platform_calloc(1, sizeof(aec_agc_engine)));
  if (e == nullptr) {
    setErr(err, AECAGC_ERR_MEMORY);
    return nullptr;
  }
  if (pending_buf_init(&e->pending, kPendingStart) != 0) {
    platform_free(e);
    setErr(err, AECAGC_ERR_MEMORY);
    return nullptr;
  }
  e->pipeline = AEC_AGC_New(aecPath, agcPath);
  uint32_t blockBytes = e->pipeline != nullptr ? static_cast<uint32_t>(AEC_AGC_BlockSize(e->pipeline)) : 0;
  uint32_t frame = e->pipeline != nullptr ? static_cast<uint32_t>(AEC_AGC_FrameSizeGet(e->pipeline)) : 0;
  if (blockBytes == 0 || frame == 0) {
    // no pipeline, or one that could never take a block: the archives cannot be used
    if (e->pipeline != nullptr) AEC_AGC_Delete(e->pipeline);
    pending_buf_free(&e->pending);
    platform_free(e);
    setErr(err, AECAGC_ERR_CORE_NO_INSTANCE);
    return nullptr;
  }
  AEC_AGC_CbFuncRegister(e->pipeline, aec_forward, voip_forward, e);
  __android_log_print(ANDROID_LOG_DEBUG, kTag, "AEC_AGC_BlockSize: %d, AEC_AGC_FrameSizeGet: %d\n",
                      static_cast<int>(blockBytes), static_cast<int>(frame));
  e->block_size = blockBytes * frame;
  __android_log_print(ANDROID_LOG_INFO, kTag, "aec_agc new success, aec_agc version: %s, block size: %d\n",
                      AEC_AGC_Version(), static_cast<int>(e->block_size));
  setErr(err, AECAGC_OK);
  return e;
}

extern "C" aec_agc_engine *aec_agc_engine_new(const char *cfg, int *err) {
  if (cfg == nullptr) {
    setErr(err, AECAGC_ERR_INPUT_NULL);
    return nullptr;
  }
  cJSON *json = cJSON_Parse(cfg);
  if (json == nullptr) {
    setErr(err, AECAGC_ERR_NOT_JSON);
    return nullptr;
  }
  aec_agc_engine *e = build(json, err);
  cJSON_Delete(json);  // the engine keeps neither the tree nor the paths
  return e;
}

extern "C" int aec_agc_engine_start(aec_agc_engine *e) {
  if (e == nullptr) return AECAGC_ERR_INPUT_NULL;
  AEC_AGC_Reset(e->pipeline);
  pending_buf_clear(&e->pending);
  __android_log_print(ANDROID_LOG_INFO, kTag, "start aec_agc engine %p\n", static_cast<void *>(e));
  return AECAGC_OK;
}

// stop and cancel keep the pending bytes: the next feed continues the block they began
extern "C" int aec_agc_engine_stop(aec_agc_engine *e) {
  if (e == nullptr) return AECAGC_ERR_INPUT_NULL;
  AEC_AGC_Reset(e->pipeline);
  __android_log_print(ANDROID_LOG_INFO, kTag, "stop aec_agc engine %p\n", static_cast<void *>(e));
  return AECAGC_OK;
}

extern "C" int aec_agc_engine_cancel(aec_agc_engine *e) {
  if (e == nullptr) return AECAGC_ERR_INPUT_NULL;
  AEC_AGC_Reset(e->pipeline);
  __android_log_print(ANDROID_LOG_INFO, kTag, "cancel aec_agc engine %p\n", static_cast<void *>(e));
  return AECAGC_OK;
}

// "voipSwitch": the low 8 bits of a number's integer value; true is 1; false, a quoted text or any
// other type is 0.
static uint8_t switchValue(const cJSON *item) {
  if (cJSON_IsTrue(item)) return 1;
  if (cJSON_IsNumber(item)) return static_cast<uint8_t>(item->valueint & 0xFF);
  return 0;
}

extern "C" int aec_agc_engine_set(aec_agc_engine *e, const char *json) {
  if (e == nullptr || json == nullptr) return AECAGC_ERR_INPUT_NULL;
  cJSON *tree = cJSON_Parse(json);
  if (tree == nullptr) return AECAGC_ERR_NOT_JSON;
  int r = AECAGC_ERR_FIELD_MISSING;
  const cJSON *item = cJSON_GetObjectItem(tree, "voipSwitch");
  if (item != nullptr) {
    uint8_t v = switchValue(item);
    if (AEC_AGC_VoipSwitch(e->pipeline, v) != 0) {
      r = AECAGC_ERR_CORE_OPERATION;
    } else {
      __android_log_print(ANDROID_LOG_INFO, kTag, "AEC_AGC_VoipSwitch choise: %d\n", v);
      r = AECAGC_OK;
    }
  }
  cJSON_Delete(tree);
  return r;
}

static void feedBlock(void *ctx, const uint8_t *block, uint32_t len) {
  AEC_AGC_Feed(static_cast<AEC_AGC *>(ctx), block, static_cast<int>(len));  // its result is not examined
}

extern "C" int aec_agc_engine_feed(aec_agc_engine *e, const void *bytes, int n) {
  if (e == nullptr || bytes == nullptr || n < 0) return AECAGC_ERR_INPUT_NULL;
  // an append that cannot grow the buffer takes nothing: the caller learns that this feed was lost
  if (pending_buf_append(&e->pending, bytes, static_cast<uint32_t>(n)) != 0) return AECAGC_ERR_MEMORY;
  // whole blocks go to the pipeline straight from the buffer; its output reaches the sinks now
  pending_buf_cut(&e->pending, e->block_size, feedBlock, e->pipeline);
  return AECAGC_OK;
}

extern "C" int aec_agc_engine_set_aec_sink(aec_agc_engine *e, aec_agc_engine_sink fn, void *user_data) {
  if (e == nullptr) return AECAGC_ERR_INPUT_NULL;
  e->aec_cb = fn;
  e->aec_cb_data = user_data;
  return AECAGC_OK;
}

extern "C" int aec_agc_engine_set_voip_sink(aec_agc_engine *e, aec_agc_engine_sink fn, void *user_data) {
  if (e == nullptr) return AECAGC_ERR_INPUT_NULL;
  e->voip_cb = fn;
  e->voip_cb_data = user_data;
  return AECAGC_OK;
}

extern "C" int aec_agc_engine_delete(aec_agc_engine *e) {
  __android_log_print(ANDROID_LOG_INFO, kTag, "delete aec_agc engine %p\n", static_cast<void *>(e));
  if (e == nullptr) return AECAGC_ERR_INPUT_NULL;
  AEC_AGC_Delete(e->pipeline);
  e->pipeline = nullptr;
  pending_buf_free(&e->pending);
  platform_free(e);
  return AECAGC_OK;
}
