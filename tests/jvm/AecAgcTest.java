import com.quorvane.kernel.AecAgc;

import java.io.BufferedReader;
import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;

/**
 * Drives libaecagc.so through com.quorvane.kernel.AecAgc in a real JVM (run with -Xcheck:jni).
 * Usage: AecAgcTest CASE ARCHIVE_DIR [DEFAULT_AEC DEFAULT_AGC [MULTI_AEC...]]. Exit status 0
 * when every check of the case holds; otherwise 1 after one line per failed check.
 *
 * ARCHIVE_DIR holds the archives jvm_archives writes. With the 2-channel pair, a 512-byte block
 * (128 samples of microphone and reference) gives 256 aec bytes and, every 160 samples, one
 * 320-byte voip frame; with the pass-through archive the aec stream is the input byte for byte.
 */
public final class AecAgcTest {
    static final int CHUNK = AecAgc.CHUNK_BYTES;
    static final int BLOCK = 512;                // bytes of one 2-channel 128-sample frame
    static final long WAIT_MS = 20_000;          // a guard against hanging, not a timing check

    static int failures = 0;
    static String dir;
    static String defaultAec = "";
    static String defaultAgc = "";
    static List<String> multiAec = new ArrayList<>();  // the multi-channel aec archives shipped

    static void check(boolean ok, String what) {
        if (!ok) {
            failures++;
            System.out.println("FAILED: " + what);
        }
    }

    static void checkEq(long want, long got, String what) {
        check(want == got, what + ": want " + want + ", got " + got);
    }

    static String config(String aec, String agc) {
        return "{\"aecBinPath\": \"" + aec + "\", \"agcBinPath\": \"" + agc + "\"}";
    }

    static String archive(String name) {
        return new File(dir, name).getPath();
    }

    static long newHandle(String aec, String agc) {
        long h = AecAgc.qmx_aec_agc_new(config(archive(aec), archive(agc)));
        check(h != 0, "new from " + aec + " and " + agc);
        return h;
    }

    /** byte i of one endless test stream */
    static byte streamByte(long i) {
        return (byte) ((i * 2654435761L) >>> 13);
    }

    static byte[] stream(long from, int n) {
        byte[] b = new byte[n];
        for (int i = 0; i < n; i++) b[i] = streamByte(from + i);
        return b;
    }

    /** Everything one stream delivered, the threads it came on and any chunk that broke the contract. */
    static final class Recorder {
        final ByteArrayOutputStream bytes = new ByteArrayOutputStream();
        final Set<Thread> threads = new HashSet<>();
        int calls = 0;
        int badChunks = 0;

        synchronized void take(int flag, byte[] data, int len) {
            if (flag != 1 || len != CHUNK || data == null || data.length < len) badChunks++;
            if (data != null && len > 0 && len <= data.length) bytes.write(data, 0, len);
            threads.add(Thread.currentThread());
            calls++;
            notifyAll();
        }

        synchronized boolean awaitBytes(long n) throws InterruptedException {
            long end = System.currentTimeMillis() + WAIT_MS;
            while (bytes.size() < n) {
                long left = end - System.currentTimeMillis();
                if (left <= 0) return false;
                wait(left);
            }
            return true;
        }

        synchronized boolean awaitCalls(int n) throws InterruptedException {
            long end = System.currentTimeMillis() + WAIT_MS;
            while (calls < n) {
                long left = end - System.currentTimeMillis();
                if (left <= 0) return false;
                wait(left);
            }
            return true;
        }

        synchronized byte[] snapshot() {
            return bytes.toByteArray();
        }
    }

    static final class AecRec extends AecAgc.aec_callback {
        final Recorder r = new Recorder();

        @Override
        public int run(int flag, byte[] data, int len) {
            r.take(flag, data, len);
            return 0;
        }
    }

    static final class VoipRec extends AecAgc.voip_callback {
        final Recorder r = new Recorder();

        @Override
        public int run(int flag, byte[] data, int len) {
            r.take(flag, data, len);
            return 0;
        }
    }

    /** Feeds bytes from..from+total-1 of the test stream in pieces of the given size. */
    static void feed(long h, long from, int total, int piece) {
        for (int done = 0; done < total; done += piece) {
            int n = Math.min(piece, total - done);
            checkEq(0, AecAgc.qmx_aec_agc_feed(h, stream(from + done, n), n), "feed of " + n + " bytes");
        }
    }

    // Every method with handle 0, absent or bad arguments, a bad or incomplete JSON text, and a
    // second registration.
    static void errors() {
        checkEq(0, AecAgc.qmx_aec_agc_new(null), "new(null)");
        checkEq(0, AecAgc.qmx_aec_agc_new("not json"), "new(not json)");
        checkEq(0, AecAgc.qmx_aec_agc_new("{\"aecBinPath\": \"" + archive("aec_2ch.rbin") + "\"}"), "new without agcBinPath");
        checkEq(0, AecAgc.qmx_aec_agc_new(config(archive("no_such.rbin"), archive("agc_2ch.rbin"))), "new with a missing file");
        checkEq(0, AecAgc.qmx_aec_agc_new(config("", archive("agc_2ch.rbin"))), "new with an empty path");

        byte[] pcm = stream(0, BLOCK);
        checkEq(-9899, AecAgc.qmx_aec_agc_delete(0), "delete(0)");
        checkEq(-9899, AecAgc.qmx_aec_agc_start(0, null), "start(0)");
        checkEq(-9899, AecAgc.qmx_aec_agc_stop(0), "stop(0)");
        checkEq(-9899, AecAgc.qmx_aec_agc_cancel(0), "cancel(0)");
        checkEq(-9899, AecAgc.qmx_aec_agc_set(0, "{\"voipSwitch\": 1}"), "set(0)");
        checkEq(-9899, AecAgc.qmx_aec_agc_feed(0, pcm, pcm.length), "feed(0)");
        checkEq(-9899, AecAgc.qmx_aec_agc_setaeccb(0, new AecRec()), "setaeccb(0)");
        checkEq(-9899, AecAgc.qmx_aec_agc_setvoipcb(0, new VoipRec()), "setvoipcb(0)");

        long h = newHandle("aec_2ch.rbin", "agc_2ch.rbin");
        checkEq(0, AecAgc.qmx_aec_agc_start(h, null), "start with a null text");
        checkEq(-9899, AecAgc.qmx_aec_agc_feed(h, null, 0), "feed(null array)");
        checkEq(-9899, AecAgc.qmx_aec_agc_feed(h, pcm, pcm.length + 1), "feed beyond the array");
        checkEq(-9899, AecAgc.qmx_aec_agc_feed(h, pcm, -1), "feed of a negative count");
        checkEq(0, AecAgc.qmx_aec_agc_feed(h, pcm, 0), "feed of 0 bytes");
        checkEq(0, AecAgc.qmx_aec_agc_feed(h, pcm, 100), "feed of part of an array");
        checkEq(-9899, AecAgc.qmx_aec_agc_set(h, null), "set(null)");
        checkEq(-9898, AecAgc.qmx_aec_agc_set(h, "voipSwitch"), "set(not json)");
        checkEq(-9897, AecAgc.qmx_aec_agc_set(h, "{\"other\": 1}"), "set without voipSwitch");
        checkEq(0, AecAgc.qmx_aec_agc_set(h, "{\"VOIPSWITCH\": 0}"), "set voipSwitch 0");
        checkEq(0, AecAgc.qmx_aec_agc_set(h, "{\"voipSwitch\": true}"), "set voipSwitch true");
        checkEq(-9899, AecAgc.qmx_aec_agc_setaeccb(h, null), "setaeccb(null)");
        checkEq(-9899, AecAgc.qmx_aec_agc_setvoipcb(h, null), "setvoipcb(null)");
        // a refused registration created nothing: the first real one succeeds, the second is refused
        checkEq(0, AecAgc.qmx_aec_agc_setaeccb(h, new AecRec()), "first setaeccb");
        checkEq(-9893, AecAgc.qmx_aec_agc_setaeccb(h, new AecRec()), "second setaeccb");
        checkEq(0, AecAgc.qmx_aec_agc_setvoipcb(h, new VoipRec()), "first setvoipcb");
        checkEq(-9893, AecAgc.qmx_aec_agc_setvoipcb(h, new VoipRec()), "second setvoipcb");
        checkEq(0, AecAgc.qmx_aec_agc_stop(h), "stop");
        checkEq(0, AecAgc.qmx_aec_agc_cancel(h), "cancel");
        checkEq(0, AecAgc.qmx_aec_agc_delete(h), "delete");
    }

    // Both streams arrive in whole chunks, each on its own thread other than the feeding one, with
    // exactly the bytes the processors produced: 250 blocks give 64000 aec bytes and 200 voip
    // frames of 320 bytes, 20 chunks each.
    static void streams() throws InterruptedException {
        long h = newHandle("aec_2ch.rbin", "agc_2ch.rbin");
        AecRec aec = new AecRec();
        VoipRec voip = new VoipRec();
        checkEq(0, AecAgc.qmx_aec_agc_setaeccb(h, aec), "setaeccb");
        checkEq(0, AecAgc.qmx_aec_agc_setvoipcb(h, voip), "setvoipcb");
        feed(h, 0, 250 * BLOCK, 1000);  // pieces that do not divide the block
        check(aec.r.awaitBytes(64000), "aec stream reached 64000 bytes");
        check(voip.r.awaitBytes(64000), "voip stream reached 64000 bytes");
        checkEq(0, AecAgc.qmx_aec_agc_delete(h), "delete");
        // delete joined both threads: the counts are final
        checkEq(20, aec.r.calls, "aec chunks");
        checkEq(20, voip.r.calls, "voip chunks");
        checkEq(0, aec.r.badChunks + voip.r.badChunks, "chunks not of 3200 bytes with flag 1");
        Thread self = Thread.currentThread();
        check(aec.r.threads.size() == 1 && !aec.r.threads.contains(self), "aec stream on one thread of its own");
        check(voip.r.threads.size() == 1 && !voip.r.threads.contains(self), "voip stream on one thread of its own");
        check(!aec.r.threads.equals(voip.r.threads), "aec and voip on different threads");
    }

    // start, stop and cancel drop the bytes not yet delivered (here 2560 aec bytes, less than a
    // chunk), while the stream thread keeps running; start also drops an unfinished block, stop
    // and cancel keep it. With the pass-through archive every delivered byte is checked.
    static void clear() throws InterruptedException {
        long h = newHandle("aec_pass.rbin", "agc_2ch.rbin");
        checkEq(0, AecAgc.qmx_aec_agc_set(h, "{\"voipSwitch\": 0}"), "voip path off");
        AecRec aec = new AecRec();
        checkEq(0, AecAgc.qmx_aec_agc_setaeccb(h, aec), "setaeccb");
        long pos = 0;  // next stream byte to feed
        int base = 0;  // aec bytes delivered so far
        for (String op : new String[] {"start", "stop", "cancel", "start"}) {
            feed(h, pos, 5 * BLOCK + 100, 700);
            pos += 5 * BLOCK + 100;
            int r = op.equals("start") ? AecAgc.qmx_aec_agc_start(h, null)
                    : op.equals("stop") ? AecAgc.qmx_aec_agc_stop(h) : AecAgc.qmx_aec_agc_cancel(h);
            checkEq(0, r, op);
            // stop and cancel continue the unfinished block with the next feed; start begins anew
            long from = op.equals("start") ? pos : pos - 100;
            int more = op.equals("start") ? 25 * BLOCK : 25 * BLOCK - 100;
            feed(h, pos, more, 700);
            pos += more;
            check(aec.r.awaitBytes(base + 25 * BLOCK), op + ": 4 chunks after it");
            byte[] got = aec.r.snapshot();
            check(got.length == base + 25 * BLOCK
                    && Arrays.equals(Arrays.copyOfRange(got, base, base + 25 * BLOCK), stream(from, 25 * BLOCK)),
                    op + ": exactly the bytes fed after it, in order");
            base += 25 * BLOCK;
        }
        checkEq(0, AecAgc.qmx_aec_agc_delete(h), "delete");
        checkEq(16, aec.r.calls, "aec chunks");
    }

    /** A receiver that dawdles in run, so that delete meets a thread inside Java. */
    static final class SlowRec extends AecAgc.aec_callback {
        volatile int calls = 0;

        @Override
        public int run(int flag, byte[] data, int len) {
            calls++;
            try {
                Thread.sleep(100);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
            return 0;
        }
    }

    static boolean awaitStreamThreads(int n) throws InterruptedException {
        long end = System.currentTimeMillis() + WAIT_MS;
        while (streamThreads() != n) {
            if (System.currentTimeMillis() > end) return false;
            Thread.sleep(1);
        }
        return true;
    }

    static int streamThreads() {
        int n = 0;
        for (Thread t : Thread.getAllStackTraces().keySet()) {
            if (t.getName().equals("aec_agc_run") || t.getName().equals("voip_run")) n++;
        }
        return n;
    }

    // delete ends threads that wait on empty or part-filled spools (this case hangs if the cancel
    // marker does not wake them), waits for a thread that is inside run, and leaves no stream
    // thread attached to the VM.
    static void teardown() throws InterruptedException {
        for (int i = 0; i < 20; i++) {
            long h = newHandle("aec_2ch.rbin", "agc_2ch.rbin");
            checkEq(0, AecAgc.qmx_aec_agc_setaeccb(h, new AecRec()), "setaeccb");
            checkEq(0, AecAgc.qmx_aec_agc_setvoipcb(h, new VoipRec()), "setvoipcb");
            if (i % 2 == 1) feed(h, 0, 8 * BLOCK, BLOCK);  // 2048 aec bytes wait in the spool
            check(awaitStreamThreads(2), "two stream threads attached while registered");
            checkEq(0, AecAgc.qmx_aec_agc_delete(h), "delete of waiting threads");
        }
        checkEq(0, streamThreads(), "stream threads after delete");

        long h = newHandle("aec_2ch.rbin", "agc_2ch.rbin");
        SlowRec slow = new SlowRec();
        checkEq(0, AecAgc.qmx_aec_agc_setaeccb(h, slow), "setaeccb");
        feed(h, 0, 100 * BLOCK, BLOCK);  // 8 chunks, delivered at 100 ms each
        long end = System.currentTimeMillis() + WAIT_MS;
        while (slow.calls == 0 && System.currentTimeMillis() < end) Thread.sleep(1);
        check(slow.calls > 0, "slow receiver called");
        checkEq(0, AecAgc.qmx_aec_agc_delete(h), "delete while run is under way");
        int after = slow.calls;
        Thread.sleep(150);
        checkEq(after, slow.calls, "no call of run after delete returned");
        check(after < 8, "delete did not wait for the whole backlog");
        checkEq(0, streamThreads(), "stream threads after delete");
    }

    static final class ThrowingBuffer extends AecAgc.aec_callback {
        static volatile int lookups = 0;
        final Recorder r = new Recorder();

        public static byte[] getBufferData() {
            lookups++;
            throw new IllegalStateException("no buffer today");
        }

        @Override
        public int run(int flag, byte[] data, int len) {
            r.take(flag, data, len);
            return 0;
        }
    }

    static final class ShortBuffer extends AecAgc.aec_callback {
        final Recorder r = new Recorder();

        public static byte[] getBufferData() {
            return new byte[CHUNK - 1];
        }

        @Override
        public int run(int flag, byte[] data, int len) {
            r.take(flag, data, len);
            return 0;
        }
    }

    static final class NullBuffer extends AecAgc.aec_callback {
        final Recorder r = new Recorder();

        public static byte[] getBufferData() {
            return null;
        }

        @Override
        public int run(int flag, byte[] data, int len) {
            r.take(flag, data, len);
            return 0;
        }
    }

    static final class ThrowingRun extends AecAgc.aec_callback {
        final Recorder r = new Recorder();

        @Override
        public int run(int flag, byte[] data, int len) {
            r.take(flag, data, len);
            throw new IllegalStateException("run fails");
        }
    }

    // An aec receiver whose getBufferData throws, or gives no usable array, ends the aec thread
    // without a call of run while the voip stream goes on; one whose run throws gets every chunk.
    static void throwing() throws InterruptedException {
        Object[][] cases = {
            {"getBufferData throws", new ThrowingBuffer()},
            {"getBufferData short", new ShortBuffer()},
            {"getBufferData null", new NullBuffer()},
        };
        for (Object[] c : cases) {
            String name = (String) c[0];
            AecAgc.aec_callback cb = (AecAgc.aec_callback) c[1];
            long h = newHandle("aec_2ch.rbin", "agc_2ch.rbin");
            VoipRec voip = new VoipRec();
            checkEq(0, AecAgc.qmx_aec_agc_setaeccb(h, cb), name + ": setaeccb");
            checkEq(0, AecAgc.qmx_aec_agc_setvoipcb(h, voip), name + ": setvoipcb");
            feed(h, 0, 250 * BLOCK, 1000);
            check(voip.r.awaitBytes(64000), name + ": voip stream goes on");
            checkEq(-9893, AecAgc.qmx_aec_agc_setaeccb(h, new AecRec()), name + ": no second registration");
            checkEq(0, AecAgc.qmx_aec_agc_delete(h), name + ": delete");
            Recorder r = cb instanceof ThrowingBuffer ? ((ThrowingBuffer) cb).r
                    : cb instanceof ShortBuffer ? ((ShortBuffer) cb).r : ((NullBuffer) cb).r;
            checkEq(0, r.calls, name + ": run never called");
            checkEq(20, voip.r.calls, name + ": voip chunks");
        }
        checkEq(1, ThrowingBuffer.lookups, "getBufferData called once, then the thread ended");

        long h = newHandle("aec_2ch.rbin", "agc_2ch.rbin");
        ThrowingRun tr = new ThrowingRun();
        checkEq(0, AecAgc.qmx_aec_agc_setaeccb(h, tr), "setaeccb");
        feed(h, 0, 250 * BLOCK, 1000);
        check(tr.r.awaitCalls(20), "a throwing run still gets every chunk");
        checkEq(0, AecAgc.qmx_aec_agc_delete(h), "delete");
        checkEq(20, tr.r.calls, "chunks to a throwing run");
    }

    static long rssKiB() throws IOException {
        for (String line : Files.readAllLines(Path.of("/proc/self/status"))) {
            if (line.startsWith("VmRSS:")) return Long.parseLong(line.replaceAll("[^0-9]", ""));
        }
        return -1;
    }

    static long tasks() {
        String[] t = new File("/proc/self/task").list();
        return t == null ? -1 : t.length;
    }

    static void createDelete(int n) {
        for (int i = 0; i < n; i++) {
            long h = newHandle("aec_2ch.rbin", "agc_2ch.rbin");
            checkEq(0, AecAgc.qmx_aec_agc_setaeccb(h, new AecRec()), "setaeccb");
            checkEq(0, AecAgc.qmx_aec_agc_setvoipcb(h, new VoipRec()), "setvoipcb");
            feed(h, 0, 30 * BLOCK, 3000);
            checkEq(0, AecAgc.qmx_aec_agc_delete(h), "delete");
        }
    }

    // Repeated create, register, feed and delete: the process keeps its size and its threads.
    // One handle holds about 400 KiB natively (processors, pending buffer, two spools), so a leak
    // of any of it over 400 rounds exceeds the 32 MiB allowed for the VM's own growth.
    static void memory() throws IOException {
        createDelete(40);  // warm-up: JIT, heap and allocator pools settle
        System.gc();
        long rss0 = rssKiB();
        long tasks0 = tasks();
        createDelete(400);
        System.gc();
        long rss1 = rssKiB();
        check(rss1 - rss0 < 32 * 1024, "resident size grew by " + (rss1 - rss0) + " KiB over 400 handles");
        checkEq(tasks0, tasks(), "threads of the process");
    }

    // Creation from the archives the build ships; both streams deliver whole chunks from 2 s of
    // 16 kHz input: the default archive's 2 channels, then each multi-channel archive's own
    // layout (the aec stream carries all its microphones, the voip stream microphone 0).
    // Skipped (status 77) when the build has no default archives.
    static void defaults() throws InterruptedException {
        if (defaultAec.isEmpty()) {
            System.out.println("SKIP defaults: no default archives in this build");
            System.exit(77);
        }
        shipped(defaultAec, 2, 1);
        // name -> channels per sample frame, microphones
        Map<String, int[]> layouts = Map.of(
                "aec_stereo_1mic.rbin", new int[] {3, 1},
                "aec_stereo_2mic.rbin", new int[] {4, 2},
                "aec_4ref_4mic.rbin", new int[] {8, 4});
        check(multiAec.size() == layouts.size(), "multi-channel archives given: " + multiAec.size());
        for (String aec : multiAec) {
            int[] l = layouts.get(new File(aec).getName());
            check(l != null, "layout of " + aec);
            if (l != null) shipped(aec, l[0], l[1]);
        }
    }

    // One handle from aec and the default gain controller archive, fed 2 s of wavChan 16-bit
    // channels: 64000 aec bytes per microphone less at most one unfinished frame and the voip
    // re-blocking, so at least 18 chunks per microphone and 18 voip chunks.
    static void shipped(String aec, int wavChan, int mics) throws InterruptedException {
        long h = AecAgc.qmx_aec_agc_new(config(aec, defaultAgc));
        check(h != 0, "new from " + aec);
        if (h == 0) return;
        AecRec rec = new AecRec();
        VoipRec voip = new VoipRec();
        checkEq(0, AecAgc.qmx_aec_agc_setaeccb(h, rec), "setaeccb");
        checkEq(0, AecAgc.qmx_aec_agc_setvoipcb(h, voip), "setvoipcb");
        checkEq(0, AecAgc.qmx_aec_agc_start(h, null), "start");
        feed(h, 0, 2 * 16000 * 2 * wavChan, 320 * wavChan);
        check(rec.r.awaitCalls(18 * mics), "aec chunks from " + aec);
        check(voip.r.awaitCalls(18), "voip chunks from " + aec);
        checkEq(0, AecAgc.qmx_aec_agc_stop(h), "stop");
        checkEq(0, AecAgc.qmx_aec_agc_delete(h), "delete");
        checkEq(0, rec.r.badChunks + voip.r.badChunks, "chunks not of 3200 bytes with flag 1 from " + aec);
    }

    // The child of the log case: one handle's life with a throwing aec receiver.
    static void logChild() throws InterruptedException {
        checkEq(0, AecAgc.qmx_aec_agc_new("not json"), "new(not json)");
        long h = newHandle("aec_2ch.rbin", "agc_2ch.rbin");
        VoipRec voip = new VoipRec();
        checkEq(0, AecAgc.qmx_aec_agc_setaeccb(h, new ThrowingBuffer()), "setaeccb");
        checkEq(0, AecAgc.qmx_aec_agc_setvoipcb(h, voip), "setvoipcb");
        checkEq(0, AecAgc.qmx_aec_agc_start(h, null), "start");
        checkEq(0, AecAgc.qmx_aec_agc_set(h, "{\"voipSwitch\": 1}"), "set");
        feed(h, 0, 250 * BLOCK, 1000);
        check(voip.r.awaitCalls(20), "voip chunks");
        checkEq(0, AecAgc.qmx_aec_agc_stop(h), "stop");
        checkEq(0, AecAgc.qmx_aec_agc_cancel(h), "cancel");
        checkEq(0, AecAgc.qmx_aec_agc_delete(h), "delete");
    }

    // The log lines of the library, their priorities and tag, in the order a handle's life makes
    // them, read from a child JVM's standard error.
    static void log() throws IOException, InterruptedException {
        String java = ProcessHandle.current().info().command().orElse("java");
        List<String> cmd = List.of(java, "-Xcheck:jni",
                "-Djava.library.path=" + System.getProperty("java.library.path"),
                "-cp", System.getProperty("java.class.path"), "AecAgcTest", "logchild", dir);
        Process p = new ProcessBuilder(cmd).redirectErrorStream(true).start();
        List<String> lines = new ArrayList<>();
        try (BufferedReader in = new BufferedReader(new InputStreamReader(p.getInputStream()))) {
            for (String l = in.readLine(); l != null; l = in.readLine()) lines.add(l);
        }
        checkEq(0, p.waitFor(), "child exit status");
        String ptr = "(0x[0-9a-f]+)";
        String nil = "(\\(nil\\)|0x0|0)";
        String[] want = {
            "V/velmira: load com/quorvane/kernel/AecAgc success",
            "V/velmira: new aec_agc failed: not json format",
            "V/velmira: aec_agc new: " + nil,
            "D/velmira: AEC_AGC_BlockSize: 4, AEC_AGC_FrameSizeGet: 128",
            "I/velmira: aec_agc new success, aec_agc version: .+, block size: 512",
            "V/velmira: aec_agc new: " + ptr,
            "I/velmira: register and create new thread to process aec data: 0",
            "I/velmira: register and create new thread to process voip data: 0",
            "V/velmira: aec_agc start: " + ptr + ", aec_spool: " + ptr + ", voip_spool: " + ptr,
            "I/velmira: start aec_agc engine " + ptr,
            "I/velmira: AEC_AGC_VoipSwitch choise: 1",
            "I/velmira: stop aec_agc engine " + ptr,
            "I/velmira: cancel aec_agc engine " + ptr,
            "V/velmira: aec_agc delete: " + ptr,
            "V/velmira: voip _run exit",
            "I/velmira: delete aec_agc engine " + ptr,
            "V/velmira: aec_agc delete end",
        };
        int at = 0;
        for (String w : want) {
            while (at < lines.size() && !lines.get(at).matches(w)) at++;
            check(at < lines.size(), "log line in order: " + w);
            if (at == lines.size()) break;
            at++;
        }
        // the aec thread ends on its own, at some point after the first aec chunk
        check(lines.contains("V/velmira: ------------ExceptionCheck ERR_CALL_STATIC_METHOD_FAILED"),
                "line of the throwing getBufferData");
        check(lines.contains("V/velmira: aec_agc _run exit"), "exit line of the aec thread");
        if (failures > 0) for (String l : lines) System.out.println("child: " + l);
    }

    public static void main(String[] args) throws Exception {
        if (args.length < 2) {
            System.out.println("usage: AecAgcTest CASE ARCHIVE_DIR [DEFAULT_AEC DEFAULT_AGC [MULTI_AEC...]]");
            System.exit(2);
        }
        dir = args[1];
        if (args.length >= 4) {
            defaultAec = args[2];
            defaultAgc = args[3];
            for (int i = 4; i < args.length; i++) multiAec.add(args[i]);
        }
        switch (args[0]) {
            case "errors": errors(); break;
            case "streams": streams(); break;
            case "clear": clear(); break;
            case "teardown": teardown(); break;
            case "throwing": throwing(); break;
            case "memory": memory(); break;
            case "defaults": defaults(); break;
            case "log": log(); break;
            case "logchild": logChild(); break;
            default:
                System.out.println("unknown case " + args[0]);
                System.exit(2);
        }
        System.out.println(failures == 0 ? "PASS " + args[0] : failures + " check(s) failed in " + args[0]);
        System.exit(failures == 0 ? 0 : 1);
    }
}
