// The main view: feature class and SRS, folder, masks, attributes and the upload.

import { boundCheckbox, boundInput, boundText, dynamic, el, when } from "./dom";
import { compareUtf8, sortedUtf8 } from "./bytes";
import type { PageState } from "./frame";
import * as commands from "./invoke";
import type { Outcome } from "./invoke";
import { readExaggeration, readLineMargin } from "./numbers";
import { profileAttributeJson, UpdateMainView } from "./records";
import { Cell, Scope, spawn, Source } from "./state";
import { attributeListView, fileListView, maskRow, SelectState, selectView, SubfeatureKind } from "./widgets";

const UPLOADING = "Uploading profiles ...";

// The last component of a path, as the native side names files.
function fileName(path: string): string {
  const trimmed = path.replace(/\/+$/, "");
  return trimmed.slice(trimmed.lastIndexOf("/") + 1);
}

function sameTexts(a: readonly string[], b: readonly string[]): boolean {
  return a.length === b.length && a.every((text, i) => text === b[i]);
}

// A list of texts in the form the native side logs it: ["a", "b"].
function debugList(texts: readonly string[]): string {
  return `[${texts.map((t) => JSON.stringify(t)).join(", ")}]`;
}

export function mainView(scope: Scope, page: PageState): Node[] {
  const folder = new Cell("");
  const featureClass = new SelectState(["Loading ..."]);
  const srs = new SelectState(["Loading ..."]);
  const lido = new SelectState(["Loading ..."]);
  let classSrsIndices: number[] = [];
  const nameOrigin = new Cell<0 | 1>(0);
  const namesFromFileName = new Cell(true);
  const gateMode = new Cell<0 | 1>(0);
  const exaggerationMode = new Cell<0 | 1 | 2>(0);
  const commitMessage = new Cell("mass profile import");
  const foundNames = new Cell<string[]>([]);
  const unmatchedFiles = new Cell<string[]>([]);
  const autoCreate = new Cell(false);
  const addToLido = new Cell(false);
  const attributeNames = new Cell<string[]>(["Define location files first"]);
  const nameAttribute = new SelectState(attributeNames.get());
  const exaggerationAttribute = new SelectState(attributeNames.get());
  const gateValue = new Cell("0.05");
  const exaggerationValue = new Cell("1.0");
  const kinds = new Cell<SubfeatureKind[]>([]);
  // Set from the press of the upload button until its flow ends; a press meanwhile does nothing.
  const uploading = new Cell(false);

  scope.onDispose(
    attributeNames.watch((names) => {
      nameAttribute.setOptions(names);
      exaggerationAttribute.setOptions(names);
    }),
  );

  const applyUpdate = (reply: Outcome<UpdateMainView>, renew: boolean): boolean => {
    if (!reply.ok) {
      page.status.set(reply.error);
      return false;
    }
    const update = reply.value;
    if (renew) kinds.set(update.subfeature_kinds.map(([name, isPositionLine]) => new SubfeatureKind(name, isPositionLine)));
    const current = kinds.get();
    current.forEach((kind, i) => {
      const files = update.subfeature_files[i];
      if (files !== undefined) kind.files.set(files);
    });
    current.forEach((kind, i) => {
      const map = update.attributes[i];
      if (map === undefined) return;
      const names = sortedUtf8([...map.keys()]);
      kind.attributes.set(names.map((name) => ({ name, attribute: map.get(name)!, included: true })));
    });
    const first = update.attributes[0];
    if (first !== undefined) {
      const names = [...first.keys()].sort(compareUtf8);
      if (!sameTexts(names, attributeNames.get())) attributeNames.set(names);
    }
    return true;
  };

  const setupFlow = async (): Promise<void> => {
    const reply = await scope.wait(commands.setupMainView());
    if (!reply.ok) {
      page.status.set(reply.error);
      return;
    }
    featureClass.setOptions(reply.value.fc_names);
    srs.setOptions(reply.value.srs_names);
    lido.setOptions(reply.value.lido_names);
    classSrsIndices = reply.value.fc_srs_indices;
    const described = await scope.wait(commands.getFcDescription(0));
    if (!described.ok) page.status.set(described.error);
  };

  const classFlow = async (index: number): Promise<void> => {
    await scope.wait(commands.getFcDescription(index));
    applyUpdate(await scope.wait(commands.updateMainView()), true);
  };

  const maskText = (): string =>
    JSON.stringify([
      kinds.get().map((kind) => [kind.prefix.get(), kind.suffix.get()]),
      nameOrigin.get() === 1 ? nameAttribute.value.get() : null,
      exaggerationMode.get() === 2 ? exaggerationAttribute.value.get() : null,
    ]);

  const maskFlow = async (): Promise<void> => {
    const scanned = await scope.wait(commands.applyMask(maskText()));
    if (!scanned.ok) {
      page.status.set(scanned.error);
      return;
    }
    page.status.set("Mask applied");
    if (!applyUpdate(await scope.wait(commands.updateMainView()), false)) return;
    foundNames.set(scanned.value.found_profile_names);
    unmatchedFiles.set(scanned.value.remaining_files.map(fileName));
  };

  const folderFlow = async (): Promise<void> => {
    const chosen = await scope.wait(commands.openFolderDialog());
    if (!chosen.ok) {
      page.status.set(chosen.error);
      return;
    }
    folder.set(chosen.value);
    spawn(maskFlow);
  };

  const applyClassSrs = (): void => {
    const j = classSrsIndices[featureClass.index.get()];
    if (j === undefined) return;
    srs.pick(j);
  };

  const uploadFlow = async (): Promise<void> => {
    const selectedAttributes = JSON.stringify(
      kinds.get().map((kind) =>
        kind.attributes
          .get()
          .filter((entry) => entry.included)
          .map((entry) => [entry.name, profileAttributeJson(entry.attribute)]),
      ),
    );
    let gatekind: number | undefined;
    if (gateMode.get() === 0) {
      const margin = readLineMargin(gateValue.get());
      if (!margin.ok) {
        page.status.set(margin.error);
        return;
      }
      gatekind = margin.value;
    }
    let fixedExaggeration: number | undefined;
    if (exaggerationMode.get() === 1) {
      const exaggeration = readExaggeration(exaggerationValue.get());
      if (!exaggeration.ok) {
        page.status.set(exaggeration.error);
        return;
      }
      fixedExaggeration = exaggeration.value;
    }
    const result = await scope.wait(
      commands.uploadProfiles({
        selected_srs_index: srs.index.get(),
        commit_message: commitMessage.get(),
        selected_attributes: selectedAttributes,
        auto_create_attributes: autoCreate.get(),
        link_to_lido: addToLido.get() ? lido.index.get() : undefined,
        gatekind,
        fixed_exaggeration_value: fixedExaggeration,
      }),
    );
    if (!result.ok) {
      page.status.set(result.error);
      return;
    }
    const r = result.value;
    page.status.set(`${r.num_create_profiles}/${r.num_input_profiles} Profiles successfully uploaded.`);
    console.info(`Uploaded errors: ${debugList(r.error_messages)}`);
    page.errors.set(r.error_messages);
  };

  const upload = (): void => {
    if (uploading.get()) return;
    uploading.set(true);
    page.status.set(UPLOADING);
    page.errors.set([]);
    spawn(async () => {
      try {
        await uploadFlow();
      } finally {
        uploading.set(false);
      }
    });
  };

  spawn(setupFlow);
  scope.effect([featureClass.index], () => {
    const index = featureClass.index.get();
    spawn(() => classFlow(index));
  });
  scope.effect([nameOrigin, nameAttribute.value, exaggerationMode, exaggerationAttribute.value], () => spawn(maskFlow));
  scope.effect([nameOrigin], () => namesFromFileName.set(nameOrigin.get() === 0));

  return [...metadata(), ...selection(), ...mask(), ...results(), ...finalUpload()];

  function button(label: string, onClick: () => void): HTMLButtonElement {
    const b = el("button", {}, [label]);
    b.addEventListener("click", onClick);
    return b;
  }

  // A radio button with its label; a click writes `write()`.
  function radio(name: string, id: string, label: string, checked: boolean, write: () => void): Node[] {
    const input = el("input", { type: "radio", name, value: id, id, ...(checked ? { checked: "" } : {}) });
    input.addEventListener("click", write);
    return [input, el("label", { for: id }, [label])];
  }

  function numberField(value: Cell<string>, attributes: Record<string, string>, disabled: () => boolean, cells: readonly Source[]): HTMLInputElement {
    const input = boundInput(scope, value, { type: "number", ...attributes });
    scope.effect(cells, () => {
      input.disabled = disabled();
    });
    return input;
  }

  function metadata(): Node[] {
    return [
      document.createTextNode("Metadata"),
      button("Reload", () => spawn(setupFlow)),
      el("div", { class: "section" }, [
        "Feature Class: ",
        selectView(scope, featureClass),
        "SRS of Profile(s): ",
        selectView(scope, srs),
        button("Apply Class SRS", applyClassSrs),
      ]),
    ];
  }

  function selection(): Node[] {
    return [
      document.createTextNode("Selection"),
      el("div", { class: "section" }, [
        button("Select folder", () => spawn(folderFlow)),
        ": ",
        boundText(scope, [folder], () => folder.get()),
        el("div", {}, ["Unmatched files: ", fileListView(scope, unmatchedFiles, 2)]),
      ]),
    ];
  }

  function mask(): Node[] {
    const rows = dynamic(scope, [kinds], (inner) =>
      kinds.get().map((kind) => {
        const row = maskRow(inner, kind, namesFromFileName);
        return kind.isPositionLine ? el("table", {}, [row]) : row;
      }),
    );
    return [
      document.createTextNode("Mask"),
      el("div", { class: "section" }, [
        el("table", {}, [
          el("tr", {}, [
            el("td", {}, ["Source of profile names: "]),
            el("td", {}, radio("name_origin", "filename", "From Filename", true, () => nameOrigin.set(0))),
            el("td", {}, radio("name_origin", "attribute", "From Attribute", false, () => nameOrigin.set(1))),
            when(scope, [nameOrigin], () => nameOrigin.get() === 1, (inner) => [el("td", {}, [selectView(inner, nameAttribute)])]),
          ]),
        ]),
        rows,
        button("Apply mask", () => spawn(maskFlow)),
        el("div", {}, [
          boundText(scope, [foundNames], () => `Profile names (${foundNames.get().length}): `),
          fileListView(scope, foundNames, 2),
        ]),
      ]),
    ];
  }

  function results(): Node[] {
    const rows = dynamic(scope, [kinds], (inner) =>
      kinds.get().map((kind) =>
        el("tr", {}, [
          el("td", { class: "tiny" }, [boundText(inner, [kind.files], () => `${kind.name} (${kind.files.get().length}): `)]),
          el("td", { class: "tiny" }, [fileListView(inner, kind.files, 1)]),
          el("td", {}, [attributeListView(inner, kind)]),
        ]),
      ),
    );
    return [
      document.createTextNode("Parsing Results and Attributes"),
      el("div", { class: "wrapper section" }, [el("table", { class: "wide_table" }, [rows])]),
    ];
  }

  function finalUpload(): Node[] {
    const uploadButton = button("", upload);
    scope.effect([foundNames], () => {
      uploadButton.textContent = `Upload ${foundNames.get().length} Profiles`;
    });
    scope.effect([uploading], () => {
      uploadButton.disabled = uploading.get();
    });
    return [
      document.createTextNode("Final Upload"),
      el("div", { class: "section" }, [
        el("div", {}, ["Commit Message: ", boundInput(scope, commitMessage, { type: "text" })]),
        el("div", {}, [
          el("table", {}, [
            el("tr", {}, [el("td", {}, ["Line Checking"])]),
            el("tr", {}, [
              el("td", {}, radio("gatekind", "gatekind_cutoff", "Within margin and cutoff", true, () => gateMode.set(0))),
              el("td", {}, [numberField(gateValue, { step: "0.05", min: "0", max: "1" }, () => gateMode.get() === 1, [gateMode])]),
            ]),
            el("tr", {}, [el("td", {}, radio("gatekind", "gatekind_scale", "Accept all and scale to fit", false, () => gateMode.set(1)))]),
          ]),
        ]),
        el("div", {}, [
          el("table", {}, [
            el("tr", {}, [el("td", {}, ["Profile Exaggeration"])]),
            el("tr", {}, [
              el("td", {}, radio("exaggeration", "exaggeration_default", "No exaggeration required", true, () => exaggerationMode.set(0))),
            ]),
            el("tr", {}, [
              el("td", {}, radio("exaggeration", "exaggeration_manual", "Provide custom value for exaggeration", false, () => exaggerationMode.set(1))),
              el("td", {}, [numberField(exaggerationValue, { step: "0.5" }, () => exaggerationMode.get() !== 1, [exaggerationMode])]),
            ]),
            el("tr", {}, [
              el("td", {}, radio("exaggeration", "exaggeration_attribute", "Read exaggeration value from attribute", false, () => exaggerationMode.set(2))),
              when(scope, [exaggerationMode], () => exaggerationMode.get() === 2, (inner) => [
                el("td", {}, [selectView(inner, exaggerationAttribute)]),
              ]),
            ]),
          ]),
        ]),
        el("table", {}, [
          el("tr", {}, [el("td", {}, [boundCheckbox(scope, autoCreate)]), el("td", {}, ["Auto create missing attributes"])]),
          el("tr", {}, [
            el("td", {}, [boundCheckbox(scope, addToLido)]),
            el("td", {}, ["Add to LiDo tree"]),
            when(scope, [addToLido], () => addToLido.get(), (inner) => [el("td", {}, [selectView(inner, lido)])]),
          ]),
        ]),
        el("div", {}, [uploadButton]),
      ]),
    ];
  }
}
