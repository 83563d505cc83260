import java.io.ByteArrayInputStream;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.Reader;
import java.io.StringReader;
import java.nio.charset.CharacterCodingException;
import java.nio.charset.CharsetDecoder;
import java.nio.charset.CodingErrorAction;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Properties;

// The game server's own reading of server.properties files, for the tests to compare the program's with.
// The game loads the file with java.util.Properties.load through a UTF-8 decoder that reports malformed input,
// and when that decoder reports it, loads it again as ISO 8859-1. This program does the same and writes, for
// each FILE given, FILE's name with ".properties" replaced by ".json":
//   {"charset": "UTF-8" or "ISO-8859-1", "pairs": [[key, value], ...]}
// with one pair per line the reader put into the map, in the order it put them (a key found twice is listed
// twice; the game keeps the later value), or {"refused": MESSAGE} when load throws (a malformed \\u escape).
// Strings are written in JSON with every character outside printable ASCII as a \\u escape of its UTF-16 unit;
// an unpaired surrogate, which UTF-8 text cannot hold, is written as U+FFFD, the character the program reads
// in its place.
public final class GameReading {
    private static final class Recording extends Properties {
        final List<String[]> pairs = new ArrayList<>();

        @Override
        public synchronized Object put(Object key, Object value) {
            pairs.add(new String[] { (String) key, (String) value });
            return super.put(key, value);
        }
    }

    public static void main(String[] args) throws IOException {
        for (String name : args) {
            Path file = Path.of(name);
            String out = name.endsWith(".properties") ? name.substring(0, name.length() - 11) + ".json" : name + ".json";
            Files.writeString(Path.of(out), read(Files.readAllBytes(file)), StandardCharsets.US_ASCII);
        }
    }

    static String read(byte[] bytes) throws IOException {
        CharsetDecoder utf8 = StandardCharsets.UTF_8.newDecoder()
                                  .onMalformedInput(CodingErrorAction.REPORT)
                                  .onUnmappableCharacter(CodingErrorAction.REPORT);
        String charset = "UTF-8";
        Recording props = new Recording();
        try {
            try {
                props.load(new InputStreamReader(new ByteArrayInputStream(bytes), utf8));
            } catch (CharacterCodingException e) {
                charset = "ISO-8859-1";
                props = new Recording();
                props.load(new InputStreamReader(new ByteArrayInputStream(bytes), StandardCharsets.ISO_8859_1));
            }
        } catch (IllegalArgumentException e) {
            return "{\"refused\": " + quote(e.getMessage()) + "}\n";
        }
        StringBuilder sb = new StringBuilder();
        sb.append("{\"charset\": ").append(quote(charset)).append(", \"pairs\": [");
        for (int i = 0; i < props.pairs.size(); ++i) {
            String[] p = props.pairs.get(i);
            sb.append(i == 0 ? "\n  [" : ",\n  [").append(quote(p[0])).append(", ").append(quote(p[1])).append("]");
        }
        sb.append(props.pairs.isEmpty() ? "]}\n" : "\n]}\n");
        return sb.toString();
    }

    static String quote(String s) {
        StringBuilder sb = new StringBuilder("\"");
        for (int i = 0; i < s.length(); ++i) {
            char c = s.charAt(i);
            if (Character.isHighSurrogate(c) && i + 1 < s.length() && Character.isLowSurrogate(s.charAt(i + 1))) {
                sb.append(String.format("\\u%04X\\u%04X", (int) c, (int) s.charAt(i + 1)));
                ++i;
            } else if (Character.isSurrogate(c)) {
                sb.append("\\uFFFD");
            } else if (c == '"' || c == '\\') {
                sb.append('\\').append(c);
            } else if (c < 0x20 || c > 0x7E) {
                sb.append(String.format("\\u%04X", (int) c));
            } else {
                sb.append(c);
            }
        }
        return sb.append('"').toString();
    }
}
