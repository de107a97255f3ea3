package demo;

import java.io.IOException;
import java.nio.file.Path;

/** The project's test gateway (tests/peers/testgw/testgw.py) as a child process on loopback. */
final class TestGateway extends TestPeer {
    TestGateway(Path sourceDir) throws IOException {
        super(sourceDir, "tests/peers/testgw/testgw.py", "test gateway");
    }
}
