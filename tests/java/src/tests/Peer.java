package tests;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStreamWriter;
import java.io.Writer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * A test peer of tests/peers/ (a Python script) as a child process on loopback, driven by its JSON-line commands.
 * Answers are one line each; the few fields a test reads are picked out by name.
 */
class Peer implements AutoCloseable {
    private final Process process;
    private final Writer in;
    private final BufferedReader out;
    private final String what;
    private int nextId = 1;
    final int port;

    /** Starts tests/peers/dir/script with its arguments; what names it in errors. */
    Peer(String dir, String script, String what, String... args) throws IOException {
        this.what = what;
        List<String> command = new ArrayList<>();
        command.add("python3");
        command.add(Path.of(System.getProperty("vun.source"), "tests", "peers", dir, script).toString());
        command.addAll(List.of(args));
        process = new ProcessBuilder(command).redirectError(ProcessBuilder.Redirect.INHERIT).start();
        in = new OutputStreamWriter(process.getOutputStream(), StandardCharsets.UTF_8);
        out = new BufferedReader(new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8));
        String ready = out.readLine();
        if (ready == null) throw new IOException(what + " did not start");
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
        throw new IOException(what + " gone");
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
