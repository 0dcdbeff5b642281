// The records the page exchanges with the commands, and their decoders.
// A decoder returns the record or the text that says what did not fit.

export class DecodeError extends Error {}

type Json = unknown;

function describe(value: Json): string {
  if (value === null) return "null";
  if (Array.isArray(value)) return "a sequence";
  if (typeof value === "object") return "a map";
  if (typeof value === "string") return `string ${JSON.stringify(value)}`;
  if (typeof value === "number") return Number.isInteger(value) ? `integer \`${value}\`` : `floating point \`${value}\``;
  if (typeof value === "boolean") return `boolean \`${value}\``;
  return typeof value;
}

function mismatch(value: Json, expected: string): never {
  throw new DecodeError(`invalid type: ${describe(value)}, expected ${expected}`);
}

function field(object: Record<string, Json>, key: string): Json {
  if (!Object.prototype.hasOwnProperty.call(object, key)) throw new DecodeError(`missing field \`${key}\``);
  return object[key];
}

function asObject(value: Json, expected: string): Record<string, Json> {
  if (value === null || typeof value !== "object" || Array.isArray(value)) mismatch(value, expected);
  return value as Record<string, Json>;
}

function asString(value: Json): string {
  if (typeof value !== "string") mismatch(value, "a string");
  return value;
}

function asBool(value: Json): boolean {
  if (typeof value !== "boolean") mismatch(value, "a boolean");
  return value;
}

function asUnsigned(value: Json, max: number, expected: string): number {
  if (typeof value !== "number" || !Number.isInteger(value)) mismatch(value, expected);
  if (value < 0 || value > max) throw new DecodeError(`invalid value: integer \`${value}\`, expected ${expected}`);
  return value;
}

function asArray<T>(value: Json, item: (v: Json) => T): T[] {
  if (!Array.isArray(value)) mismatch(value, "a sequence");
  return value.map(item);
}

const asStrings = (value: Json): string[] => asArray(value, asString);
const asIndex = (value: Json): number => asUnsigned(value, Number.MAX_SAFE_INTEGER, "usize");

// Runs a decoder and turns its failure into the text the status footer shows.
export function decode<T>(value: Json, decoder: (v: Json) => T): { ok: true; value: T } | { ok: false; error: string } {
  try {
    return { ok: true, value: decoder(value) };
  } catch (error) {
    if (error instanceof DecodeError) return { ok: false, error: error.message };
    throw error;
  }
}

// Decodes the content of a text that holds JSON (the second decoding of the
// commands that answer JSON text).
export function decodeJsonText<T>(value: Json, decoder: (v: Json) => T): T {
  const text = asString(value);
  let inner: Json;
  try {
    inner = JSON.parse(text);
  } catch (error) {
    throw new DecodeError(error instanceof Error ? error.message : String(error));
  }
  return decoder(inner);
}

export interface Credentials {
  host: string;
  port: number;
  user: string;
  password: string;
  cert_path: string;
  store_password: boolean;
}

export function credentials(value: Json): Credentials {
  const o = asObject(value, "struct Credentials");
  return {
    host: asString(field(o, "host")),
    port: asUnsigned(field(o, "port"), 65535, "u16"),
    user: asString(field(o, "user")),
    password: asString(field(o, "password")),
    cert_path: asString(field(o, "cert_path")),
    store_password: asBool(field(o, "store_password")),
  };
}

export const optionalPath = (value: Json): string | null => (value === null ? null : asString(value));
export const optionalText = optionalPath;
export const path = (value: Json): string => asString(value);

export interface SetupMainView {
  fc_names: string[];
  srs_names: string[];
  lido_names: string[];
  fc_srs_indices: number[];
}

export function setupMainView(value: Json): SetupMainView {
  const o = asObject(value, "struct SetupMainView");
  return {
    fc_names: asStrings(field(o, "fc_names")),
    srs_names: asStrings(field(o, "srs_names")),
    lido_names: asStrings(field(o, "lido_names")),
    fc_srs_indices: asArray(field(o, "fc_srs_indices"), asIndex),
  };
}

export const ATTRIBUTE_TYPES = ["Int", "Float", "Bool", "String", "Color", "Constrained", "TimeStamp", "Unknown"] as const;
export type AttributeType = (typeof ATTRIBUTE_TYPES)[number];

function attributeType(value: Json): AttributeType {
  const name = asString(value);
  const known = ATTRIBUTE_TYPES.find((t) => t === name);
  if (known === undefined) {
    throw new DecodeError(`unknown variant \`${name}\`, expected one of ${ATTRIBUTE_TYPES.map((t) => `\`${t}\``).join(", ")}`);
  }
  return known;
}

export interface MatchedAttribute {
  id: number;
  subkind: string | null;
}

export interface ProfileAttribute {
  number_of_appearances: number;
  matched_attribute: MatchedAttribute | null;
  attribute_type: AttributeType;
}

function optionalField(o: Record<string, Json>, key: string): Json {
  return Object.prototype.hasOwnProperty.call(o, key) ? o[key] : null;
}

function matchedAttribute(value: Json): MatchedAttribute {
  if (Array.isArray(value)) {
    return { id: asSigned(value[0]), subkind: value.length > 1 && value[1] !== null ? asString(value[1]) : null };
  }
  const o = asObject(value, "struct MatchedAttribute");
  const subkind = optionalField(o, "subkind");
  return { id: asSigned(field(o, "id")), subkind: subkind === null ? null : asString(subkind) };
}

function asSigned(value: Json): number {
  if (typeof value !== "number" || !Number.isInteger(value)) mismatch(value, "i64");
  return value;
}

export function profileAttribute(value: Json): ProfileAttribute {
  if (Array.isArray(value)) {
    if (value.length !== 3) throw new DecodeError(`invalid length ${value.length}, expected struct ProfileAttribute with 3 elements`);
    return {
      number_of_appearances: asIndex(value[0]),
      matched_attribute: value[1] === null ? null : matchedAttribute(value[1]),
      attribute_type: attributeType(value[2]),
    };
  }
  const o = asObject(value, "struct ProfileAttribute");
  const matched = optionalField(o, "matched_attribute");
  return {
    number_of_appearances: asIndex(field(o, "number_of_appearances")),
    matched_attribute: matched === null ? null : matchedAttribute(matched),
    attribute_type: attributeType(field(o, "attribute_type")),
  };
}

// The JSON form the native side reads back: keys in declaration order.
export function profileAttributeJson(a: ProfileAttribute): object {
  return {
    number_of_appearances: a.number_of_appearances,
    matched_attribute: a.matched_attribute === null ? null : { id: a.matched_attribute.id, subkind: a.matched_attribute.subkind },
    attribute_type: a.attribute_type,
  };
}

export interface UpdateMainView {
  subfeature_files: string[][];
  attributes: Map<string, ProfileAttribute>[];
  subfeature_kinds: [string, boolean][];
}

function attributeMap(value: Json): Map<string, ProfileAttribute> {
  const o = asObject(value, "a map");
  const map = new Map<string, ProfileAttribute>();
  for (const key of Object.keys(o)) map.set(key, profileAttribute(o[key]));
  return map;
}

function kindEntry(value: Json): [string, boolean] {
  if (!Array.isArray(value)) mismatch(value, "a tuple of size 2");
  if (value.length !== 2) throw new DecodeError(`invalid length ${value.length}, expected a tuple of size 2`);
  return [asString(value[0]), asBool(value[1])];
}

export function updateMainView(value: Json): UpdateMainView {
  const o = asObject(value, "struct UpdateMainView");
  return {
    subfeature_files: asArray(field(o, "subfeature_files"), asStrings),
    attributes: asArray(field(o, "attributes"), attributeMap),
    subfeature_kinds: asArray(field(o, "subfeature_kinds"), kindEntry),
  };
}

export interface ProcessFolderResult {
  found_profile_names: string[];
  remaining_files: string[];
}

export function processFolderResult(value: Json): ProcessFolderResult {
  const o = asObject(value, "struct ProcessFolderResult");
  return {
    found_profile_names: asStrings(field(o, "found_profile_names")),
    remaining_files: asStrings(field(o, "remaining_files")),
  };
}

export interface UploadResult {
  num_create_profiles: number;
  num_input_profiles: number;
  error_messages: string[];
}

export function uploadResult(value: Json): UploadResult {
  const o = asObject(value, "struct UploadResult");
  return {
    num_create_profiles: asIndex(field(o, "num_create_profiles")),
    num_input_profiles: asIndex(field(o, "num_input_profiles")),
    error_messages: asStrings(field(o, "error_messages")),
  };
}

export const nothing = (_value: Json): null => null;
export const bool = (value: Json): boolean => asBool(value);

export interface LoginArgs {
  host: string;
  port: number;
  user: string;
  password: string;
  cert_path: string;
  store_password: boolean;
}

export interface UploadProfilesArgs {
  selected_srs_index: number;
  commit_message: string;
  selected_attributes: string;
  auto_create_attributes: boolean;
  link_to_lido?: number;
  gatekind?: number;
  fixed_exaggeration_value?: number;
}
