import type { ReactNode } from 'react';

// A page's heading and body.
export function PageFrame({ id, title, children }: { id: string; title: string; children?: ReactNode }) {
  return (
    <section data-page={id} className="mx-auto flex max-w-3xl flex-col gap-4 px-8 py-6">
      <h1 className="text-xl font-semibold">{title}</h1>
      {children}
    </section>
  );
}
