package demo;

import java.io.IOException;
import java.nio.file.Path;

/**
 * The project's test message server (tests/peers/mspeer/mspeer.py) as a child process on loopback, answering as a
 * message server would: logins, its server list, the system ID and its admin storage with the logon groups.
 */
final class TestMessageServer extends TestPeer {
    TestMessageServer(Path sourceDir) throws IOException {
        super(sourceDir, "tests/peers/mspeer/mspeer.py", "test message server", "--serve", "--deadline", "600");
    }
}
