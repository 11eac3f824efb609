// The main window's list of projects (live and archived): read at start and whenever the
// meetings change; only the newest of overlapping reads is applied.
import { createContext, useCallback, useContext, useEffect, useRef, useState } from 'react';

import { useNotices } from '../common/notices';
import { invoke } from '../shell';
import type { Project } from './tags';

export interface ProjectList {
  projects: Project[];
  read(): Promise<void>;
}

export const ProjectListContext = createContext<ProjectList>({ projects: [], read: async () => {} });

export function useProjectList(): ProjectList {
  return useContext(ProjectListContext);
}

export function useProjectListState(meetings: unknown, openProject: number | null, setOpenProject: (id: number | null) => void): ProjectList {
  const notices = useNotices();
  const [projects, setProjects] = useState<Project[]>([]);
  const readNo = useRef(0);
  const read = useCallback(async () => {
    const no = ++readNo.current;
    try {
      const list = await invoke<Project[]>('list_projects', { includeArchived: true });
      if (no === readNo.current) setProjects(Array.isArray(list) ? list : []);
    } catch (e) {
      if (no === readNo.current) notices.show({ id: 'projects-read', text: String(e), kind: 'error', durationMs: 8_000 });
    }
  }, [notices]);
  useEffect(() => {
    void read();
  }, [read, meetings]);
  // The open project stays open only while it is in the list.
  const loaded = useRef(false);
  useEffect(() => {
    if (projects.length > 0) loaded.current = true;
    if (openProject !== null && loaded.current && !projects.some((p) => p.id === openProject)) setOpenProject(null);
  }, [projects, openProject, setOpenProject]);
  return { projects, read };
}
