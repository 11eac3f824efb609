import type { ReactNode } from 'react';

// A page's heading and body. A page sized by its content is as wide as that content (up to the
// column's width); `full` takes the column's whole width, for a page whose list draws only its
// rows on screen and so can't size the page by the rows it holds.
export function PageFrame({ id, title, full, children }: { id: string; title: string; full?: boolean; children?: ReactNode }) {
  return (
    <section data-page={id} className={`mx-auto flex max-w-3xl flex-col gap-4 px-8 py-6${full ? ' w-full' : ''}`}>
      <h1 className="text-xl font-semibold">{title}</h1>
      {children}
    </section>
  );
}
