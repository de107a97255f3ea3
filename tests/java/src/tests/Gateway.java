package tests;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStreamWriter;
import java.io.Writer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * The project's test gateway (tests/peers/testgw/testgw.py) as a child process on loopback, driven by its JSON-line
 * commands. Answers are one line each; the few fields a test reads are picked out by name.
 */
final class Gateway implements AutoCloseable {
    private final Process process;
    private final Writer in;
    private final BufferedReader out;
    private int nextId = 1;
    final int port;

    Gateway() throws IOException {
        Path script = Path.of(System.getProperty("vun.source"), "tests", "peers", "testgw", "testgw.py");
        process = new ProcessBuilder("python3", script.toString())
                      .redirectError(ProcessBuilder.Redirect.INHERIT)
                      .start();
        in = new OutputStreamWriter(process.getOutputStream(), StandardCharsets.UTF_8);
        out = new BufferedReader(new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8));
        String ready = out.readLine();
        if (ready == null) throw new IOException("test gateway did not start");
        port = (int) number(ready, "tcp4");
    }

    /** One command with its members (JSON members without braces); the answer line. */
    synchronized String command(String name, String members) throws IOException {
        int id = nextId++;
        in.write("{\"cmd\": \"" + name + "\", \"id\": " + id + (members.isEmpty() ? "" : ", " + members) + "}\n");
        in.flush();
        for (String line = out.readLine(); line != null; line = out.readLine()) {
            if (line.endsWith("\"id\": " + id + "}")) return line;
        }
        throw new IOException("test gateway gone");
    }

    /** The next record matching the members, or null. */
    String expect(String match, int timeoutMs) throws IOException {
        String answer = command("expect", "\"match\": {" + match + "}, \"timeout_ms\": " + timeoutMs);
        return answer.contains("\"ok\": true") ? answer : null;
    }

    /** A string member of an answer or record, or null. */
    static String text(String json, String key) {
        Matcher m = Pattern.compile("\"" + key + "\": \"([^\"]*)\"").matcher(json);
        return m.find() ? m.group(1) : null;
    }

    /** A number member, or Long.MIN_VALUE. */
    static long number(String json, String key) {
        Matcher m = Pattern.compile("\"" + key + "\": (-?\\d+)").matcher(json);
        return m.find() ? Long.parseLong(m.group(1)) : Long.MIN_VALUE;
    }

    static String hex(byte[] b, int off, int n) {
        StringBuilder s = new StringBuilder();
        for (int i = 0; i < n; i++) s.append(String.format("%02x", b[off + i] & 0xff));
        return s.toString();
    }

    @Override
    public void close() throws IOException {
        try {
            command("quit", "");
        } catch (IOException e) {
            // already gone
        }
        try {
            if (!process.waitFor(5, TimeUnit.SECONDS)) process.destroyForcibly();
        } catch (InterruptedException e) {
            process.destroyForcibly();
            Thread.currentThread().interrupt();
        }
    }
}
