package com.quorvane.kernel;

/**
 * The voice front end of the SDK: an echo canceller and a gain controller in native code
 * (libaecagc.so). Interleaved 16-bit little-endian PCM, microphone channels first and loudspeaker
 * reference channels last, goes in through {@link #qmx_aec_agc_feed}; two streams come back on
 * threads of the library's own, in chunks of exactly {@link #CHUNK_BYTES} bytes:
 * the echo-cancelled "aec" stream (for speech recognition) and the gain-controlled "voip" stream
 * (for calls).
 *
 * <pre>{@code
 * long h = AecAgc.qmx_aec_agc_new("{\"aecBinPath\": \"/data/aec.rbin\", \"agcBinPath\": \"/data/agc.rbin\"}");
 * if (h == 0) throw new IllegalStateException("archives missing or unusable");
 * AecAgc.qmx_aec_agc_setaeccb(h, new AecAgc.aec_callback() {
 *     public int run(int flag, byte[] data, int len) { recognizer.write(data, 0, len); return 0; }
 * });
 * AecAgc.qmx_aec_agc_start(h, null);
 * while (recording) { int n = mic.read(buf, 0, buf.length); AecAgc.qmx_aec_agc_feed(h, buf, n); }
 * AecAgc.qmx_aec_agc_stop(h);
 * AecAgc.qmx_aec_agc_delete(h);
 * }</pre>
 *
 * Every method returns 0 or a negative result code ("qmx_aec_agc_new" returns the handle, 0 on
 * failure): -9899 input is NULL (handle 0, no bytes, a byte count outside the array), -9898 not
 * json format, -9897 required field missing, -9896 required file missing, -9895 memory allocation
 * error, -9893 core operation error (a second registration of a stream, a refused voip switch).
 *
 * Threads: calls on one handle must not overlap (serialise them yourself), and none may come from
 * inside a callback: delete joins the very threads the callbacks run on.
 */
public final class AecAgc {
    static {
        System.loadLibrary("aecagc");
    }

    /** Bytes handed to a callback's run per call. */
    public static final int CHUNK_BYTES = 3200;

    private AecAgc() {}

    /**
     * Receiver of the echo-cancelled stream. run is called on the stream's own thread with
     * flag 1 and one chunk of {@link #CHUNK_BYTES} bytes from index 0 of data; the array is
     * reused for the next chunk, so copy what you keep. The library takes the array from the
     * static getBufferData of the object's class: this one gives each stream thread its own
     * array; a subclass may hide it with its own (at least {@link #CHUNK_BYTES} bytes).
     * A chunk whose run throws is dropped and the stream goes on.
     */
    public abstract static class aec_callback {
        private static final ThreadLocal<byte[]> BUFFER = ThreadLocal.withInitial(() -> new byte[CHUNK_BYTES]);

        public static byte[] getBufferData() {
            return BUFFER.get();
        }

        public abstract int run(int flag, byte[] data, int len);
    }

    /** Receiver of the gain-controlled stream; the same contract as {@link aec_callback}. */
    public abstract static class voip_callback {
        private static final ThreadLocal<byte[]> BUFFER = ThreadLocal.withInitial(() -> new byte[CHUNK_BYTES]);

        public static byte[] getBufferData() {
            return BUFFER.get();
        }

        public abstract int run(int flag, byte[] data, int len);
    }

    /** config: {"aecBinPath": path, "agcBinPath": path}. The handle, or 0 (the reason is logged). */
    public static native long qmx_aec_agc_new(String config);

    /** Stops and joins both stream threads, then frees everything. The handle is dead afterwards. */
    public static native int qmx_aec_agc_delete(long handle);

    /** Resets the processors, drops bytes not yet delivered and bytes of an unfinished frame. unused may be null. */
    public static native int qmx_aec_agc_start(long handle, String unused);

    /** Processes the first count bytes of pcm (0 &lt;= count &lt;= pcm.length); output goes to the streams. */
    public static native int qmx_aec_agc_feed(long handle, byte[] pcm, int count);

    /** As stop. */
    public static native int qmx_aec_agc_cancel(long handle);

    /** json: {"voipSwitch": 0 or 1}: switches the voip path off or on from the next frame. */
    public static native int qmx_aec_agc_set(long handle, String json);

    /** Resets the processors and drops bytes not yet delivered; an unfinished frame stays. */
    public static native int qmx_aec_agc_stop(long handle);

    /** Registers the aec stream's receiver, once per handle; starts its thread. */
    public static native int qmx_aec_agc_setaeccb(long handle, aec_callback callback);

    /** Registers the voip stream's receiver, once per handle; starts its thread. */
    public static native int qmx_aec_agc_setvoipcb(long handle, voip_callback callback);
}
