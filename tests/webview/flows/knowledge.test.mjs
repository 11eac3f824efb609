// Knowledge in the real program: a project made from the sidebar, a Markdown and a PDF document
// added through the file dialog (typed into as a person would, over XTest) and indexed with the
// text embedder from the local models host, and each found by a question.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { Desk, button, click, startWorld, until, visible } from '../harness.mjs';
import { KEY } from '../webdriver.mjs';

let world;
let desk;
before(async () => {
  world = await startWorld({ models: true });
  desk = await Desk.open(world, { settings: { voiceOnboardingCompleted: true } });
  desk.engineChosen();
});
after(async () => {
  await desk?.close();
  await world?.stop();
});

// A one-page PDF with `text` in Helvetica, as small as the format allows.
function pdf(text) {
  const content = `BT /F1 14 Tf 72 720 Td (${text.replace(/[()\\]/g, '\\$&')}) Tj ET`;
  const objects = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>',
    `<< /Length ${content.length} >>\nstream\n${content}\nendstream`,
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>',
  ];
  let out = '%PDF-1.4\n';
  const offsets = [];
  objects.forEach((body, i) => {
    offsets.push(out.length);
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const o of offsets) out += `${String(o).padStart(10, '0')} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return out;
}

const PAGE = "//section[@data-page='knowledge']";

// Adds `path` through "Add documents" and the file dialog, and waits for it to be indexed.
async function addDocument(s, path, name) {
  const before = await world.activeWindow();
  await click(s, button('Add documents', PAGE));
  const dialog = await until(async () => {
    const name = await world.activeWindow();
    return name !== before ? name : null;
  }, 'the file dialog');
  // Control+L opens the dialog's location field and Control+A takes what is there; Return opens
  // the path once the dialog has checked it. A dialog still drawing its widgets may drop the
  // keys, so the whole entry is made again while it stays open.
  const closed = async () => (await world.activeWindow()) !== dialog;
  await until(async () => {
    if (await closed()) return true;
    await world.keys(['Control_L', 'l']);
    await world.keys(['Control_L', 'a']);
    await world.type(path);
    await world.keys(['Return']);
    return until(closed, 'the dialog to close', 3_000).catch(() => false);
  }, 'the file dialog to take the path', 45_000);
  const row = `${PAGE}//*[@role='row'][@data-doc=${JSON.stringify(name)}]`;
  await visible(s, row, `${name} in the list`);
  await until(async () => {
    const status = (await (await visible(s, `${row}//*[@data-testid='doc-status']`)).text()).trim();
    return status && !/index/i.test(status) ? status : null;
  }, `${name} to be indexed`, 90_000);
}

async function ask(s, question, source) {
  const box = await visible(s, "//input[@placeholder='What is our SSO policy?']");
  await box.clear();
  await box.type(question + KEY.ENTER);
  await visible(s, `${PAGE}//*[@data-testid='passage-group'][contains(normalize-space(), ${JSON.stringify(source)})]`, `a passage of ${source}`);
}

test('a project, a Markdown and a PDF document in Knowledge, each found by a question', async () => {
  const docs = join(desk.home, 'Documents');
  mkdirSync(docs, { recursive: true });
  writeFileSync(join(docs, 'kitchen.md'), '# Kitchen\n\nThe kitchen renovation budget is twelve thousand euros.\n');
  writeFileSync(join(docs, 'offsite.pdf'), pdf('The offsite trip leaves on Friday from the north gate.'));

  const s = await desk.program();
  await desk.step('the home page', () => visible(s, "//button[starts-with(normalize-space(), 'Start meeting')]"));
  await desk.step('a project made from the sidebar', async () => {
    await click(s, button('New project', "//nav[@aria-label='Sidebar']"));
    const name = await visible(s, "//input[@aria-label='Project name']");
    await name.type('Kitchen' + KEY.ENTER);
    await visible(s, "//nav[@aria-label='Sidebar']//*[@aria-label='Projects']//*[normalize-space()='Kitchen']");
  });
  await desk.step('the Knowledge page', async () => {
    await click(s, button('Knowledge', "//nav[@aria-label='Sidebar']"));
    await visible(s, `${PAGE}/h1[normalize-space()='Knowledge']`);
  });
  // The embedder comes with the voice models; the documents wait for it.
  await desk.step('a Markdown document added and indexed', () => addDocument(s, join(docs, 'kitchen.md'), 'kitchen.md'));
  await desk.step('a PDF document added and indexed', () => addDocument(s, join(docs, 'offsite.pdf'), 'offsite.pdf'));
  await desk.step('the Markdown document found by a question', () =>
    ask(s, 'What is the kitchen renovation budget', 'kitchen.md'));
  await desk.step('the PDF document found by a question', () =>
    ask(s, 'When does the offsite trip leave', 'offsite.pdf'));
  assert.ok(true);
  await desk.step('Quit from the tray', () => desk.quit());
});
