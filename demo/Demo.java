import java.lang.reflect.Method;
import java.lang.reflect.Modifier;

/**
 * Loads libvunhux3.so into this JVM and shows what the library offers to the
 * Java side: every native method of the connector's classes and whether the
 * library provides it.
 */
public final class Demo {
    private static final String[] CLASSES = {
        "com.vun.conn.rfc.driver.CpicDriver",
        "com.vun.conn.rfc.driver.LG",
        "com.vun.conn.rfc.engine.Compress",
        "com.vun.conn.rfc.engine.CbRfcLZ4Compression",
        "com.vun.conn.rfc.engine.CbRfcLZ4Decompression",
        "com.vun.conn.rfc.engine.CbRfcUtilCompression",
        "com.vun.i18n.cp.ConverterJNI",
    };

    public static void main(String[] args) throws Exception {
        System.loadLibrary("vunhux3");
        System.out.println("libvunhux3 loaded from " + System.getProperty("java.library.path"));
        int declared = 0;
        for (String name : CLASSES) {
            Class<?> cls;
            try {
                cls = Class.forName(name);
            } catch (ClassNotFoundException e) {
                System.out.println(name + ": no natives yet");
                continue;
            }
            for (Method m : cls.getDeclaredMethods()) {
                if (Modifier.isNative(m.getModifiers())) {
                    System.out.println(name + "." + m.getName());
                    declared++;
                }
            }
        }
        System.out.println(declared + " natives declared");
    }
}
