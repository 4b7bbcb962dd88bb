import com.quorvane.kernel.AecAgc;

import java.io.File;
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadMXBean;
import java.util.Arrays;

/**
 * Benchmark of libaecagc.so driven from Java (not a test: it asserts nothing and ctest does not
 * run it). Usage: AecAgcBench ARCHIVE_DIR (the archives jvm_archives writes).
 *
 * throughput: 8-channel 16-bit 16 kHz input (microphones 0-5, references 6-7, 512-sample frames)
 * fed in 10 ms pieces as fast as it goes, both streams registered; bytes of input per second of
 * CPU of the feeding thread (all processing runs there) and of the whole process (stream threads
 * and the VM included), and the real-time factor of the feeding thread.
 *
 * delay: 2-channel input fed one 8 ms frame at a time; for each feed that completes an aec chunk,
 * the time from the start of that feed, and from its return, to the start of run on the stream
 * thread. Median and 99th percentile over 400 chunks.
 */
public final class AecAgcBench {
    static final int RATE = 16000;

    static final class Sink extends AecAgc.aec_callback {
        volatile long lastRun = 0;   // System.nanoTime() at the start of the latest run
        volatile int calls = 0;

        @Override
        public int run(int flag, byte[] data, int len) {
            lastRun = System.nanoTime();
            calls++;
            return 0;
        }
    }

    static final class VoipSink extends AecAgc.voip_callback {
        volatile int calls = 0;

        @Override
        public int run(int flag, byte[] data, int len) {
            calls++;
            return 0;
        }
    }

    static long handle(String dir, String aec, String agc) {
        String cfg = "{\"aecBinPath\": \"" + new File(dir, aec).getPath() + "\", \"agcBinPath\": \""
                + new File(dir, agc).getPath() + "\"}";
        long h = AecAgc.qmx_aec_agc_new(cfg);
        if (h == 0) throw new IllegalStateException("cannot create a handle from " + aec + " and " + agc);
        return h;
    }

    /** seconds of interleaved PCM: far-end noise on the last refs channels, its echo plus a near-end floor on the others */
    static byte[] scene(int chans, int refs, double seconds) {
        int n = (int) (RATE * seconds);
        byte[] pcm = new byte[n * chans * 2];
        long seed = 20200102L;
        short[] far = new short[n];
        for (int i = 0; i < n; i++) {
            seed = seed * 6364136223846793005L + 1442695040888963407L;
            far[i] = (short) ((seed >>> 48) / 8 - 4096);  // uniform in [-4096, 4096)
        }
        for (int i = 0; i < n; i++) {
            for (int c = 0; c < chans; c++) {
                int v;
                if (c >= chans - refs) {
                    v = far[i];
                } else {
                    int d = 40 + 7 * c;  // an echo path of 2.5 ms and more
                    v = (i >= d ? far[i - d] / 2 : 0) + (int) ((i * 7919L + c * 104729L) % 64) - 32;
                }
                pcm[2 * (i * chans + c)] = (byte) v;
                pcm[2 * (i * chans + c) + 1] = (byte) (v >> 8);
            }
        }
        return pcm;
    }

    static long processCpuNs() {
        return ((com.sun.management.OperatingSystemMXBean) ManagementFactory.getOperatingSystemMXBean()).getProcessCpuTime();
    }

    static void throughput(String dir) {
        final int chans = 8;
        byte[] pcm = scene(chans, 2, 10.0);
        int piece = RATE / 100 * chans * 2;  // 10 ms
        ThreadMXBean tmx = ManagementFactory.getThreadMXBean();
        double[] perThread = new double[5];
        double[] perProcess = new double[5];
        double[] rtf = new double[5];
        int aecChunks = 0;
        int voipChunks = 0;
        for (int round = -1; round < 5; round++) {  // round -1 warms up the JIT and the caches
            long h = handle(dir, "aec_8ch.rbin", "agc_8ch.rbin");
            Sink aec = new Sink();
            VoipSink voip = new VoipSink();
            AecAgc.qmx_aec_agc_setaeccb(h, aec);
            AecAgc.qmx_aec_agc_setvoipcb(h, voip);
            long t0 = tmx.getCurrentThreadCpuTime();
            long p0 = processCpuNs();
            byte[] buf = new byte[piece];
            for (int off = 0; off + piece <= pcm.length; off += piece) {
                System.arraycopy(pcm, off, buf, 0, piece);
                AecAgc.qmx_aec_agc_feed(h, buf, piece);
            }
            long t1 = tmx.getCurrentThreadCpuTime();
            long p1 = processCpuNs();
            AecAgc.qmx_aec_agc_delete(h);
            aecChunks = aec.calls;
            voipChunks = voip.calls;
            if (round < 0) continue;
            perThread[round] = pcm.length / ((t1 - t0) / 1e9);
            perProcess[round] = pcm.length / ((p1 - p0) / 1e9);
            rtf[round] = ((t1 - t0) / 1e9) / 10.0;
        }
        Arrays.sort(perThread);
        Arrays.sort(perProcess);
        Arrays.sort(rtf);
        System.out.printf("throughput, 8 channels x 16 bit x 16 kHz (256000 B/s of audio), median of 5 x 10 s:%n");
        System.out.printf("  %.2f MB of input per CPU second of the feeding thread (real-time factor %.4f)%n",
                perThread[2] / 1e6, rtf[2]);
        System.out.printf("  %.2f MB of input per CPU second of the whole process%n", perProcess[2] / 1e6);
        System.out.printf("  chunks delivered per 10 s: aec %d, voip %d%n", aecChunks, voipChunks);
    }

    static void delay(String dir) throws InterruptedException {
        final int block = 512;             // 128 samples x 2 channels x 2 bytes
        final int aecPerBlock = 256;       // the microphone channel after echo cancellation
        final int chunks = 400;
        byte[] pcm = scene(2, 1, (double) chunks * AecAgc.CHUNK_BYTES / aecPerBlock * 128 / RATE + 0.1);
        long h = handle(dir, "aec_2ch.rbin", "agc_2ch.rbin");
        Sink sink = new Sink();
        AecAgc.qmx_aec_agc_setaeccb(h, sink);
        AecAgc.qmx_aec_agc_setvoipcb(h, new VoipSink());
        long[] fromStart = new long[chunks];
        long[] fromReturn = new long[chunks];
        byte[] buf = new byte[block];
        long produced = 0;
        int got = 0;
        for (int off = 0; got < chunks && off + block <= pcm.length; off += block) {
            System.arraycopy(pcm, off, buf, 0, block);
            long start = System.nanoTime();
            AecAgc.qmx_aec_agc_feed(h, buf, block);
            long ret = System.nanoTime();
            long before = produced / AecAgc.CHUNK_BYTES;
            produced += aecPerBlock;
            if (produced / AecAgc.CHUNK_BYTES == before) continue;
            while (sink.calls <= got) Thread.onSpinWait();  // this feed completed chunk got + 1
            fromStart[got] = sink.lastRun - start;
            fromReturn[got] = sink.lastRun - ret;
            got++;
        }
        AecAgc.qmx_aec_agc_delete(h);
        Arrays.sort(fromStart, 0, got);
        Arrays.sort(fromReturn, 0, got);
        System.out.printf("delay from feed to the aec callback, 2 channels, %d chunks:%n", got);
        System.out.printf("  from the start of the feed: median %.1f us, p99 %.1f us%n",
                fromStart[got / 2] / 1e3, fromStart[got * 99 / 100] / 1e3);
        System.out.printf("  from the return of the feed (thread hand-off): median %.1f us, p99 %.1f us%n",
                fromReturn[got / 2] / 1e3, fromReturn[got * 99 / 100] / 1e3);
    }

    public static void main(String[] args) throws Exception {
        if (args.length != 1) {
            System.out.println("usage: AecAgcBench ARCHIVE_DIR");
            System.exit(2);
        }
        throughput(args[0]);
        delay(args[0]);
    }
}
