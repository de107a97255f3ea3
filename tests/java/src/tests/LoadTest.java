package tests;

/** Loads libvunhux3.so into a real JVM; the load routine must run cleanly. */
public final class LoadTest {
    public static void main(String[] args) {
        System.loadLibrary("vunhux3");
        System.out.println("libvunhux3 loaded");
    }
}
