// A saved answer as HTML for the note view's answer cards. Escaped text with its line breaks
// kept; the answer renderer takes this place once it is in the tree.
export function noteAnswerHtml(text: string): string {
  return text
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/\n/g, '<br>');
}
