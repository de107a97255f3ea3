package demo;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStreamWriter;
import java.io.Writer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * A test peer of the project (a Python script under tests/peers/, standard library only) started as a child
 * process. It listens on loopback ports the system picks and says which in its first line; the demo waits for that
 * line, so the peer listens before anything connects. Commands go to it as JSON lines.
 */
class TestPeer implements AutoCloseable {
    private final Process process;
    private final Writer commands;
    private final BufferedReader answers;
    private final String what;
    private int nextId = 1;
    final int port;

    /** script below the source tree, its arguments after it; what names the peer in errors. */
    TestPeer(Path sourceDir, String script, String what, String... args) throws IOException {
        this.what = what;
        Path path = sourceDir.resolve(script);
        if (!Files.isRegularFile(path)) throw new IOException("no " + what + " at " + path);
        List<String> command = new ArrayList<>(List.of("python3", path.toString()));
        command.addAll(List.of(args));
        process = new ProcessBuilder(command).redirectError(ProcessBuilder.Redirect.INHERIT).start();
        commands = new OutputStreamWriter(process.getOutputStream(), StandardCharsets.UTF_8);
        answers = new BufferedReader(new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8));
        String ready = answers.readLine();
        Matcher m = ready != null ? Pattern.compile("\"tcp4\": (\\d+)").matcher(ready) : null;
        if (m == null || !m.find()) {
            process.destroyForcibly();
            throw new IOException(what + " did not report its port: " + ready);
        }
        port = Integer.parseInt(m.group(1));
    }

    long pid() {
        return process.pid();
    }

    /** One command (name and JSON members); true when the peer answered ok. */
    synchronized boolean command(String name, String members) throws IOException {
        int id = nextId++;
        commands.write("{\"cmd\": \"" + name + "\"" + (members.isEmpty() ? "" : ", " + members) + ", \"id\": " + id
                       + "}\n");
        commands.flush();
        for (String line = answers.readLine(); line != null; line = answers.readLine()) {
            if (line.endsWith("\"id\": " + id + "}")) return line.contains("\"ok\": true");
        }
        throw new IOException(what + " ended");
    }

    @Override
    public void close() {
        try {
            command("quit", "");
            if (process.waitFor(5, TimeUnit.SECONDS)) return;
        } catch (IOException e) {
            // gone already
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
        process.destroyForcibly();
    }
}
