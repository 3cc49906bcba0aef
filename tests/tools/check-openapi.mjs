// Checks an OpenAPI document that the server wrote.
//
//   node check-openapi.mjs DOCUMENT [REPLIES]
//
// DOCUMENT is a JSON file. It must pass @seriousme/openapi-schema-validator (the OpenAPI
// schema of its version, and every $ref resolving), and every Schema Object in it must be a
// valid JSON Schema 2020-12. REPLIES, when given, is a JSON file holding an array of
// {"method", "path", "status", "body"}: "path" a key of the document's "paths", "body" the
// reply's parsed JSON. Each body must match the schema that the document gives for that
// operation, status and "application/json".
//
// Exits 0 when everything holds; 1 with the problems on standard error otherwise; 2 on bad
// usage.
import { readFileSync } from "node:fs";
import { Validator } from "@seriousme/openapi-schema-validator";
import Ajv2020 from "ajv/dist/2020.js";
import addFormatsModule from "ajv-formats";

const addFormats = addFormatsModule.default;

if (process.argv.length < 3 || process.argv.length > 4) {
  console.error("usage: node check-openapi.mjs DOCUMENT [REPLIES]");
  process.exit(2);
}

const problems = [];
const text = readFileSync(process.argv[2], "utf-8");
const doc = JSON.parse(text);

const validator = new Validator();
const result = await validator.validate(JSON.parse(text));
if (!result.valid) {
  problems.push(`not a valid OpenAPI document: ${JSON.stringify(result.errors, null, 2)}`);
} else if (validator.version !== "3.1") {
  problems.push(`validated as OpenAPI ${validator.version}, not 3.1`);
}

const ajv = new Ajv2020({ strict: false, allErrors: true });
addFormats(ajv);

// Every value under a "schema" member, and every named component schema.
function* schemas(node, where) {
  if (Array.isArray(node)) {
    for (const [i, item] of node.entries()) yield* schemas(item, `${where}/${i}`);
    return;
  }
  if (node === null || typeof node !== "object") return;
  for (const [key, value] of Object.entries(node)) {
    const at = `${where}/${key}`;
    if (key === "schema") yield [at, value];
    yield* schemas(value, at);
  }
}
const named = Object.entries(doc.components?.schemas ?? {}).map(([name, s]) => [
  `#/components/schemas/${name}`,
  s,
]);
for (const [where, schema] of [...named, ...schemas(doc.paths ?? {}, "#/paths")]) {
  if (!ajv.validateSchema(schema)) {
    problems.push(`${where} is no JSON Schema 2020-12: ${ajv.errorsText(ajv.errors)}`);
  }
}

if (process.argv[3] && problems.length === 0) {
  const id = "urn:tablegate:openapi";
  ajv.addSchema({ ...doc, $id: id }, id, undefined, false);
  const pointer = (parts) =>
    parts.map((p) => encodeURIComponent(String(p).replace(/~/g, "~0").replace(/\//g, "~1")));
  const replies = JSON.parse(readFileSync(process.argv[3], "utf-8"));
  for (const { method, path, status, body } of replies) {
    const what = `${method} ${path} ${status}`;
    const media = doc.paths?.[path]?.[method.toLowerCase()]?.responses?.[String(status)];
    if (!media) {
      problems.push(`${what}: the document has no such response`);
      continue;
    }
    // A response may be a reference to one of components/responses.
    const parts = media.$ref
      ? [...media.$ref.slice(2).split("/"), "content", "application/json", "schema"]
      : ["paths", path, method.toLowerCase(), "responses", String(status), "content",
         "application/json", "schema"];
    const encoded = media.$ref ? parts.map(encodeURIComponent) : pointer(parts);
    const check = ajv.compile({ $ref: `${id}#/${encoded.join("/")}` });
    if (!check(body)) {
      problems.push(`${what}: the reply ${JSON.stringify(body)} does not match: ` +
                    ajv.errorsText(check.errors));
    }
  }
}

if (problems.length > 0) {
  for (const p of problems) console.error(p);
  process.exit(1);
}
