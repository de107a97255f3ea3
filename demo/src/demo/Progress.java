package demo;

/**
 * A one-line progress indicator: count and rate, rewritten in place on a terminal, as plain lines (every tenth of
 * the way) when the output goes elsewhere.
 */
final class Progress {
    private final String what;
    private final int total;
    private final long start = System.nanoTime();
    private final boolean terminal = System.console() != null;
    private int lastTenth = -1;
    private long lastDraw;

    Progress(String what, int total) {
        this.what = what;
        this.total = total;
    }

    void update(int done) {
        long now = System.nanoTime();
        double seconds = Math.max(1e-9, (now - start) / 1e9);
        String line = String.format("    %s: %d/%d, %.0f/s", what, done, total, done / seconds);
        if (terminal) {
            if (done == total || now - lastDraw > 100_000_000L) {
                System.out.print("\r" + line + (done == total ? "\n" : ""));
                System.out.flush();
                lastDraw = now;
            }
        } else {
            int tenth = total == 0 ? 10 : done * 10 / total;
            if (tenth != lastTenth) {
                System.out.println(line);
                lastTenth = tenth;
            }
        }
    }
}
