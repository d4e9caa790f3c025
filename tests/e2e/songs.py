#!/usr/bin/python3
"""Songs for the batch window tests: makes them with ffmpeg and checks the outputs with readers
of their own (ffprobe for streams, loudness and tags, mutagen for the tag containers).

    songs.py make DIR FFMPEG [FFPROBE]      the songs of SONGS plus the broken file in DIR, and
                                            the single song in DIR/../Einzeln
    songs.py check DIR FFMPEG FFPROBE       every output in DIR/Normalised is as it should be
    songs.py check-single DIR FFMPEG FFPROBE   the single song's output in DIR/Normalised
    songs.py snapshot DIR                   size and modification time of every file, as JSON
    songs.py make-latin1 DIR FFMPEG         the song of LATIN1 in DIR, a folder whose name (like
                                            the song's) may be any bytes, not UTF-8
    songs.py check-latin1 DIR OUT FFMPEG FFPROBE   that song's output in OUT, under its own bytes
"""

import json
import os
import subprocess
import sys

import mutagen
from mutagen import id3

# The level the outputs end at: the target, then lowered by 0.5 dB after the clipper.
EXPECTED_LUFS = -10.0
NOTE = "[VLM -9.5 LUFS]"

# Path below the folder, encoder arguments, tags written into the source.
SONGS = [
    ("01 Morgen.mp3", ["-c:a", "libmp3lame", "-b:a", "128k"],
     {"title": "Morgen", "artist": "Probe", "comment": "Erste Fassung"}),
    ("02 Mittag.flac", ["-c:a", "flac"], {"title": "Mittag", "artist": "Probe"}),
    ("03 Abend.wav", ["-c:a", "pcm_s16le"], {"title": "Abend", "comment": "Studio B"}),
    ("04 Nacht.m4a", ["-c:a", "aac", "-b:a", "96k"],
     {"title": "Nacht", "artist": "Probe", "comment": "AAC"}),
    ("05 Dämmerung.ogg", ["-c:a", "libvorbis", "-q:a", "3"], {"title": "Dämmerung"}),
    ("Live/06 Zugabe.flac", ["-c:a", "flac", "-ac", "2"],
     {"title": "Zugabe", "comment": "  Mitschnitt  "}),
]
BROKEN = "bad.wav"
# Dropped on its own, from a folder beside the song folder.
SINGLE = ("Einzeln", "Solo.opus", ["-c:a", "libopus", "-b:a", "64k"], {"title": "Solo"})


def encode(ffmpeg, path, args, tags, frequency):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    meta = [x for k, v in tags.items() for x in ("-metadata", "%s=%s" % (k, v))]
    # A quiet sine: the gain lifts it to the target and the clipper has nothing to do.
    subprocess.run([ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                    "-f", "lavfi", "-i", "sine=frequency=%d:duration=1.5:sample_rate=44100" % frequency,
                    "-af", "volume=0.2", *args, *meta, path], check=True)


def make(folder, ffmpeg):
    for n, (rel, args, tags) in enumerate(SONGS):
        path = os.path.join(folder, rel)
        if rel.endswith(".mp3"):
            # ffmpeg writes an MP3's comment as a TXXX frame; players (and the program) read COMM.
            encode(ffmpeg, path, args, {k: v for k, v in tags.items() if k != "comment"},
                   330 + 110 * n)
            f = mutagen.File(path)
            f.tags.add(id3.COMM(encoding=3, lang="eng", desc="", text=[tags["comment"]]))
            f.save()
        else:
            encode(ffmpeg, path, args, tags, 330 + 110 * n)
    with open(os.path.join(folder, BROKEN), "w") as f:
        f.write("Das ist kein Audio.\n")
    sub, name, args, tags = SINGLE
    encode(ffmpeg, os.path.join(os.path.dirname(folder), sub, name), args, tags, 880)

# A song whose file name is Latin-1, not UTF-8 (b"Lied \xfc.mp3"), for a folder named the same way.
LATIN1 = (os.fsdecode(b"Lied \xfc.mp3"), ["-c:a", "libmp3lame", "-b:a", "128k"],
          {"title": "Latin-1", "artist": "Archiv"})


def make_latin1(folder, ffmpeg):
    name, args, tags = LATIN1
    encode(ffmpeg, os.path.join(folder, name), args, tags, 550)


def check_latin1(folder, out, ffmpeg, ffprobe):
    name, _, tags = LATIN1
    # Labels are printed: ASCII only.
    case = ("Lied <fc>.mp3", os.path.join(folder, name), os.path.join(out, name), tags)
    failures = check_outputs([case], ffmpeg, ffprobe) + no_leftovers(out)
    # The output's name is the source's own bytes, nothing replaced.
    if os.listdir(os.fsencode(out)) != [os.fsencode(name)]:
        failures.append("outputs in %r: %r" % (out, os.listdir(os.fsencode(out))))
    return report(failures)


def probe(ffprobe, path):
    out = subprocess.run([ffprobe, "-v", "error", "-show_entries",
                          "stream=codec_name:stream_tags:format_tags", "-of", "json", path],
                         check=True, capture_output=True, text=True, errors="replace").stdout
    data = json.loads(out)
    tags = {}
    for t in [data.get("format", {}).get("tags", {})] + \
             [s.get("tags", {}) for s in data.get("streams", [])]:
        tags.update({k.lower(): v for k, v in t.items()})
    return data["streams"][0]["codec_name"], tags


def loudness(ffmpeg, path):
    err = subprocess.run([ffmpeg, "-nostdin", "-hide_banner", "-i", path, "-af", "ebur128",
                          "-f", "null", "-"], capture_output=True, text=True,
                         errors="replace").stderr  # it names the file, whose name may not be UTF-8
    summary = err[err.rindex("Summary:"):]
    return float(summary.split("I:")[1].split()[0])


def mutagen_comment(path):
    """The comment as mutagen sees it in the format's own container (None where mutagen has no
    reader for it, as for RIFF INFO)."""
    f = mutagen.File(path)
    if f is None or f.tags is None:
        return None
    if path.endswith(".mp3"):
        comm = f.tags.getall("COMM")
        return comm[0].text[0] if comm else None
    if path.endswith(".m4a"):
        return f.tags.get("\xa9cmt", [None])[0]
    if path.endswith((".flac", ".ogg", ".opus")):
        return f.tags.get("COMMENT", [None])[0]
    return None


def check_outputs(cases, ffmpeg, ffprobe):
    """cases: (label, source, output, tags written into the source). Gives the failures."""
    failures = []
    for label, src, dst, tags in cases:
        if not os.path.isfile(dst):
            failures.append("%s: no output" % label)
            continue
        want_note = (NOTE + " " + tags.get("comment", "").strip()).strip()
        src_codec, _ = probe(ffprobe, src)
        codec, got = probe(ffprobe, dst)
        lufs = loudness(ffmpeg, dst)
        seen = mutagen_comment(dst)
        print("%s: %s, %.2f LUFS, comment %r, mutagen %r" % (label, codec, lufs, got.get("comment"), seen))
        if codec != src_codec:
            failures.append("%s: codec %s, source %s" % (label, codec, src_codec))
        if got.get("comment") != want_note:
            failures.append("%s: comment %r, expected %r" % (label, got.get("comment"), want_note))
        if seen is not None and seen != want_note:
            failures.append("%s: mutagen comment %r" % (label, seen))
        if not label.endswith(".wav") and seen is None:
            failures.append("%s: mutagen finds no comment" % label)
        if got.get("title") != tags["title"]:
            failures.append("%s: title %r" % (label, got.get("title")))
        if abs(lufs - EXPECTED_LUFS) > 0.5:
            failures.append("%s: %.2f LUFS" % (label, lufs))
    return failures


def no_leftovers(folder):
    return ["temporary file left: " + os.path.join(base, name)
            for base, _, files in os.walk(folder) for name in files if ".vlm-tmp." in name]


def report(failures):
    for f in failures:
        print("FAIL: " + f)
    return 1 if failures else 0


def check(folder, ffmpeg, ffprobe):
    out_root = os.path.join(folder, "Normalised")
    cases = [(rel, os.path.join(folder, rel), os.path.join(out_root, rel), tags)
             for rel, _, tags in SONGS]
    failures = check_outputs(cases, ffmpeg, ffprobe) + no_leftovers(folder)
    if os.path.exists(os.path.join(out_root, BROKEN)):
        failures.append("an output for the broken file")
    return report(failures)


def check_single(folder, ffmpeg, ffprobe):
    _, name, _, tags = SINGLE
    case = (name, os.path.join(folder, name), os.path.join(folder, "Normalised", name), tags)
    return report(check_outputs([case], ffmpeg, ffprobe) + no_leftovers(folder))


def snapshot(folder):
    state = {}
    for base, _, files in os.walk(folder):
        for name in files:
            p = os.path.join(base, name)
            st = os.stat(p)
            state[os.path.relpath(p, folder)] = [st.st_size, st.st_mtime_ns]
    print(json.dumps(state, sort_keys=True))
    return 0


if __name__ == "__main__":
    cmd, folder, tools = sys.argv[1], sys.argv[2], sys.argv[3:]
    if cmd == "make":
        make(folder, tools[0])
    elif cmd == "check":
        sys.exit(check(folder, *tools))
    elif cmd == "check-single":
        sys.exit(check_single(folder, *tools))
    elif cmd == "make-latin1":
        make_latin1(folder, tools[0])
    elif cmd == "check-latin1":
        sys.exit(check_latin1(folder, *tools))
    elif cmd == "snapshot":
        sys.exit(snapshot(folder))
    else:
        sys.exit("unknown command " + cmd)
