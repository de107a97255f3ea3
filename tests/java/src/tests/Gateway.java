package tests;

import java.io.IOException;

/** The project's test gateway (tests/peers/testgw/testgw.py) as a child process on loopback. */
final class Gateway extends Peer {
    Gateway() throws IOException {
        super("testgw", "testgw.py", "test gateway");
    }
}
