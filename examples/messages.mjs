// What to tell the user for each error text a compression or a restore can carry: the table
// of docs/api.md ("Error texts": text, and the first sentence of "Tell the user"), kept equal
// to it by a test (scripts/tell-table writes it anew). `<name>` stands for a variable part;
// `[…]` for an optional one.
export const TELL_THE_USER = [
  ["ALREADY_COMPRESSED","Already compressed — restore it first to compress again."],
  ["FORMAT_NOT_SUPPORTED","This file is not a JPEG, PNG or GIF picture."],
  ["TARGET_SIZE_REQUIRED","Choose a larger target size."],
  ["TARGET_SIZE_TOO_LARGE","Choose a smaller target size."],
  ["CATALOGUE_UNAVAILABLE","Backups cannot be recorded right now, so nothing is compressed in place. Restart the app; if this stays, see the log."],
  ["COMPRESS_CANCELLED","Compression stopped — the picture is unchanged."],
  ["COMPRESS_LARGER","Already as small as it gets — left unchanged."],
  ["NO_QUALITY_FOUND","This picture cannot reach that size at these dimensions."],
  ["TARGET_SIZE_BINARY_SEARCH_NOT_FOUND,<bytes>","Could not reach the target size (smallest: <bytes>)."],
  ["TARGET_SIZE_PREDICT_SEARCH_NOT_FOUND,<bytes>","Could not reach the target size (closest: <bytes>)."],
  ["QUALITY_BELOW_FLOOR,<score>","Left unchanged: compressing would lose visible quality (score <score>)."],
  ["TARGET_SCORE_NOT_REACHED,<score>","Left unchanged: this picture cannot reach that quality (best <score>)."],
  ["SCORE_UNAVAILABLE","Left unchanged: the quality of this picture cannot be measured."],
  ["RESULT_DIMENSIONS_CHANGED","Compression failed; the original is unchanged."],
  ["compression produced an empty or missing file","Compression failed; the original is unchanged."],
  ["compression produced a file that is not the expected image format","Compression failed; the original is unchanged."],
  ["timed out after <seconds> s","Took too long and was stopped; the original is unchanged."],
  ["exit status <n>","Compression failed; the original is unchanged."],
  ["exit status <n>|<stderr>","Compression failed: <stderr>."],
  ["exit status <n>[|<stderr>] (no space left on device)","The disk is full; the original is unchanged."],
  ["compression ended by an exception: <what>","Compression failed; the original is unchanged."],
  ["<stderr>","Compression failed: <stderr>."],
  ["signal: <name>","Compression failed; the original is unchanged."],
  ["fork/exec <path>: <reason>","The compressor is not installed correctly."],
  ["RENAME_FILENAME_FAILED","Cannot work in this folder (no permission or disk full)."],
  ["restore refused: the folder <folder> is gone (is the drive mounted?); nothing was changed","The folder <folder> is not there — is the drive plugged in? Nothing was changed."],
  ["restore refused: the folder <folder> is not on the drive it was on when compressed (is the drive mounted?); nothing was changed","The folder <folder> is not on its drive — is the drive plugged in? Nothing was changed."],
  ["restore refused: the kept <copy> <path> is damaged (<found>; recorded: <recorded>); nothing was changed","The kept copy is damaged, so nothing was restored; the picture stays as it is."],
  ["restore refused: the kept <copy> <path> cannot be read (<reason>); nothing was changed","The kept copy cannot be read, so nothing was restored; the picture stays as it is."],
  ["restore refused: <path> was changed since it was compressed (the original is kept at <backup>); nothing was changed","<path> was changed since it was compressed; it was not restored, so the change is kept."],
  ["<operation> <path>: <reason>","Cannot read or write <path>: <reason>."],
  ["cannot start a worker: <reason>","The computer is out of resources; try again."],
  ["image: unknown format","This picture cannot be read."],
  ["image: too large to decode","This picture is too large."],
  ["image: header truncated","This picture is damaged."],
  ["jpeg: more than 65536 bytes between two segments","This picture is damaged."],
  ["jpeg: more than 4096 segments before the frame header","This picture is damaged."],
  ["png: not a PNG file","This picture is damaged."],
  ["png: IHDR is not the first chunk","This picture is damaged."],
  ["LEN ERROR","This picture is damaged."],
  ["invalid chunk start","Compression failed; the original is unchanged."],
  ["unexpected EOF","Compression failed; the original is unchanged."],
  ["jpeg: segment payload over 65533 bytes","Compression failed; the original is unchanged."],
  ["jpeg: no segment to insert after","Compression failed; the original is unchanged."],
  ["Epeg encode error","This picture is too large or too damaged to resize."],
  ["Epeg could not open image <path>","This picture is damaged."],
  ["resample: bad picture or target size","This picture cannot be resized that small."],
  ["resample: out of memory","The computer is out of memory; try again."],
  ["open <path>: not a regular file","This is not a picture file."],
];

const escape = (s) => s.replace(/[.*+?^${}()|\\]/g, "\\$&");

// A pattern of the table as a regular expression with one named group per variable part.
function compile(text) {
  let re = "";
  let names = 0;
  for (const part of text.split(/(<[^<>]+>|\[|\])/)) {
    if (part === "[") re += "(?:";
    else if (part === "]") re += ")?";
    else if (/^<[^<>]+>$/.test(part)) re += `(?<${part.slice(1, -1).replace(/\W/g, "_")}${names++}>.*?)`;
    else re += escape(part);
  }
  return new RegExp(`^${re}$`, "s");
}

// The most specific patterns first: a text with fewer variable characters is tried before one
// that matches almost anything (`<stderr>`).
const RULES = TELL_THE_USER.map(([text, tell]) => ({
  re: compile(text), tell, fixed: text.replace(/<[^<>]+>|\[|\]/g, "").length,
})).sort((a, b) => b.fixed - a.fixed);

// The sentence for `error` (the text of a FAILED event or outcome), with its variable parts
// filled in; the text itself when the table has no row for it.
export function tellUser(error) {
  for (const { re, tell } of RULES) {
    const m = re.exec(error);
    if (!m) continue;
    const values = Object.entries(m.groups ?? {});
    return tell.replace(/<([^<>]+)>/g, (whole, name) => {
      const hit = values.find(([k]) => k.replace(/\d+$/, "") === name.replace(/\W/g, "_"));
      return hit ? hit[1] : whole;
    });
  }
  return error;
}
