package tests;

import java.io.IOException;

/**
 * The project's test message server (tests/peers/mspeer/mspeer.py) as a child process on loopback, serving as a
 * message server would, its admin storage run by the storage model.
 */
final class MessageServer extends Peer {
    MessageServer() throws IOException {
        super("mspeer", "mspeer.py", "test message server", "--serve", "--deadline", "120");
        command("set", "\"storage\": {\"on\": true, \"mode\": 2}");
    }
}
