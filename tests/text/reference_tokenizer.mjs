// Prints the ids that the reference WordPiece tokenizer (npm
// @huggingface/tokenizers) gives each word of a word list, as one JSON array
// of id arrays. Usage: node reference_tokenizer.mjs tokenizer.json words.txt
import { readFileSync } from "node:fs";
import { Tokenizer } from "@huggingface/tokenizers";

const [tokenizerPath, wordsPath] = process.argv.slice(2);
const tokenizer = new Tokenizer(JSON.parse(readFileSync(tokenizerPath, "utf8")), {});
const words = readFileSync(wordsPath, "utf8").split("\n").filter((line) => line.length > 0);
const ids = words.map((word) => tokenizer.encode(word, { add_special_tokens: false }).ids);
process.stdout.write(JSON.stringify(ids));
