import com.vun.conn.rfc.driver.LG;
import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStreamWriter;
import java.io.Writer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * The cost of a cached LG.nativeGet_MS_Host from Java against an anchor native with the same arguments that
 * copies the same arrays (the three strings in, the 1024 host bytes and the port out, with region calls;
 * bench/driver/lg_anchor.cpp), timed as DriverBench times its rows. The group is load-balanced over ten servers of
 * the test message server (tests/peers/mspeer), read once; a group rereads after 32767 logons, so each run holds
 * 10,000 calls (of seven, at most three hold a reread, and the best counts). Aim: the native within 5 microseconds
 * of the anchor.
 *
 * Run: java -Dvun.source=SRC -Djava.library.path=BUILD/src:BUILD/bench -cp BUILD/java/classes:BUILD/bench/java
 * LgBench
 */
public final class LgBench {
    private LgBench() {}

    static final class Anchors {
        private Anchors() {}

        static native int copyHost(String group, String mshost, String msserv, byte[] host, int[] port);
    }

    static final int CALLS = 10_000;

    /** The test message server as a child: its port, and one command a line, one answer a line. */
    static final class MessageServer implements AutoCloseable {
        final Process process;
        final Writer in;
        final BufferedReader out;
        final int port;

        MessageServer() throws IOException {
            Path script = Path.of(System.getProperty("vun.source"), "tests", "peers", "mspeer", "mspeer.py");
            process = new ProcessBuilder("python3", script.toString(), "--serve", "--deadline", "300")
                          .redirectError(ProcessBuilder.Redirect.INHERIT)
                          .start();
            in = new OutputStreamWriter(process.getOutputStream(), StandardCharsets.UTF_8);
            out = new BufferedReader(new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8));
            Matcher m = Pattern.compile("\"tcp4\": (\\d+)").matcher(String.valueOf(out.readLine()));
            if (!m.find()) throw new IOException("the test message server did not start");
            port = Integer.parseInt(m.group(1));
        }

        void command(String json) throws IOException {
            in.write(json + "\n");
            in.flush();
            String answer = out.readLine();
            if (answer == null || !answer.contains("\"ok\": true")) throw new IOException("refused: " + json);
        }

        @Override
        public void close() throws IOException {
            command("{\"cmd\": \"quit\"}");
            process.destroy();
        }
    }

    public static void main(String[] args) throws Exception {
        System.loadLibrary("vunhux3");
        System.loadLibrary("vunlg_bench_anchor");
        try (MessageServer ms = new MessageServer()) {
            StringBuilder servers = new StringBuilder();
            StringBuilder members = new StringBuilder();
            for (int i = 0; i < 10; i++) {
                String name = "bench" + i;
                servers.append(i == 0 ? "" : ", ").append("{\"name\": \"").append(name)
                    .append("\", \"msgtypes\": 1, \"ipv4\": \"127.0.0.1\", \"servno\": ").append(3200 + i).append('}');
                members.append(i == 0 ? "" : ", ").append("[\"").append(name)
                    .append("\", [0,0,0,0,0,100,0,0,1073741824,0]]");
            }
            ms.command("{\"cmd\": \"set\", \"storage\": {\"on\": true, \"mode\": 2}, \"servers\": [" + servers + "]}");
            ms.command("{\"cmd\": \"storage\", \"intg\": [" + members + "], \"groups\": [{\"name\": \"BENCH_LG\", "
                       + "\"id\": 2, \"type\": 201, \"time_reread\": 32767, \"logon_reread\": 32767}]}");
            String serv = Integer.toString(ms.port);
            byte[] host = new byte[1024];
            int[] port = new int[1];
            int rc = LG.nativeGet_MS_Host("BENCH_LG", "127.0.0.1", serv, host, port);
            if (rc != 0 || port[0] < 3300 || port[0] > 3309)
                throw new IllegalStateException("lookup: " + rc + ", port " + port[0]);
            double n = DriverBench.nsPerCall(() -> LG.nativeGet_MS_Host("BENCH_LG", "127.0.0.1", serv, host, port),
                                             CALLS);
            double a = DriverBench.nsPerCall(() -> Anchors.copyHost("BENCH_LG", "127.0.0.1", serv, host, port), CALLS);
            System.out.printf("nativeGet_MS_Host cached %8.1f ns  anchor %7.1f ns  overhead %8.1f ns%n", n, a, n - a);
        }
    }
}
