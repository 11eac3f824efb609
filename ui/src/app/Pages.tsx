// The content area: the open project's page, else the page of the sidebar entry chosen. Pages
// other than Meetings load their piece when first opened; until it has come the content area
// goes on showing what it showed, so a switch never leaves it empty.
import { useRef } from 'react';

import { MeetingsPage } from '../meetings/MeetingsPage';
import { useFrame } from './frame';
import { PAGE_PIECES, PROJECT_PAGE, type Piece, usePiece } from './later';

type Shown = string | number;

const pieceOf = (shown: Shown): Piece<unknown> | undefined =>
  typeof shown === 'number' ? PROJECT_PAGE : PAGE_PIECES[shown];

export function Pages() {
  const { page, openProject } = useFrame();
  const wanted: Shown = openProject !== null ? openProject : page;
  const shown = useRef<Shown>(wanted);
  const wantedPiece = pieceOf(wanted);
  const arrived = usePiece(wantedPiece) !== undefined || wantedPiece === undefined;
  if (arrived) shown.current = wanted;
  return view(shown.current);
}

function view(shown: Shown) {
  if (typeof shown === 'number') {
    const Project = PROJECT_PAGE.value()!;
    return <Project id={shown} />;
  }
  const Page = PAGE_PIECES[shown]?.value();
  return Page ? <Page /> : <MeetingsPage />;
}
